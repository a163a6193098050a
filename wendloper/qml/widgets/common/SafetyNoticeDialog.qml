import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// What became of an earlier send. "result" is 1 only when closed with its button.
AppDialog {
    id: dialog
    objectName: "safetyNoticeDialog"
    property var lines: []
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 520, 520)
    modal: true
    title: Localization.texts.safetyTitle
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    contentItem: Flickable {
        LayoutMirroring.enabled: Localization.rightToLeft
        LayoutMirroring.childrenInherit: true
        implicitHeight: Math.min(content.implicitHeight, dialog.parent ? dialog.parent.height * 0.6 : 400)
        contentWidth: width
        contentHeight: content.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ColumnLayout {
            id: content
            width: parent.width
            spacing: 8
            Repeater {
                model: dialog.lines
                delegate: Label {
                    objectName: "safetyNoticeLine" + index
                    horizontalAlignment: Text.AlignLeft
                    Layout.fillWidth: true
                    text: modelData
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.textColor
                }
            }
        }
    }
    footer: DialogButtonBox {
        LayoutMirroring.enabled: Localization.rightToLeft
        LayoutMirroring.childrenInherit: true
        Button {
            objectName: "safetyNoticeClose"
            text: Localization.texts.close
            flat: true
            onClicked: {
                dialog.result = 1
                dialog.close()
            }
        }
    }
}
