import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// The confirmation of one recording decision: the message, the action and Cancel. "result" is 1
// only when the action was chosen; any other way of closing leaves it 0.
AppDialog {
    id: dialog
    objectName: "recordingActionDialog"
    property string action
    property string message
    property string semanticLabel
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 560, 560)
    modal: true
    Component.onCompleted: result = 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    padding: 24
    background: Rectangle {
        radius: 28
        color: Theme.colors.surfaceContainerHighest
    }
    // A popup takes no attached Accessible: its title names it. The message and the buttons say the
    // rest, so no header shows the title.
    title: dialog.semanticLabel.length > 0 ? dialog.semanticLabel : dialog.action
    header: null

    contentItem: Flickable {
        id: body
        LayoutMirroring.enabled: Localization.rightToLeft
        LayoutMirroring.childrenInherit: true
        implicitHeight: Math.min(column.implicitHeight, dialog.parent ? dialog.parent.height * 0.6 : 400)
        contentWidth: width
        contentHeight: column.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {
            id: bar
            objectName: "recordingActionScrollBar"
            policy: ScrollBar.AlwaysOn
        }
        // Beside the scroll bar, which sits on the reading end's side.
        ColumnLayout {
            id: column
            width: body.width - bar.width - 8
            x: body.LayoutMirroring.enabled ? bar.width + 8 : 0
            spacing: 12
            Label {
                objectName: "recordingActionMessage"
                Layout.fillWidth: true
                text: dialog.message
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.textColor
            }
            FilledButton {
                objectName: "recordingActionConfirm"
                Layout.fillWidth: true
                Layout.minimumHeight: 48
                Layout.minimumWidth: 48
                text: dialog.action
                onClicked: {
                    dialog.result = 1
                    dialog.close()
                }
            }
            Button {
                objectName: "recordingActionCancel"
                Layout.fillWidth: true
                Layout.minimumHeight: 48
                Layout.minimumWidth: 48
                flat: true
                text: Localization.texts.cancel
                onClicked: {
                    dialog.result = 0
                    dialog.close()
                }
            }
        }
    }
}
