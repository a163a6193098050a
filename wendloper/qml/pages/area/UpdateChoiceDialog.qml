import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// "Update": the entries the flow offers ({status, label, icon, name}); its result is the chosen
// status's number, or null when it was dismissed.
Popup {
    id: dialog
    objectName: "updateChoiceDialog"
    property var entries: []
    property var result: null

    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 400, 480)
    height: Math.min(implicitHeight, parent ? parent.height - 48 : 600)
    modal: true
    Overlay.modal: ModalScrim {}
    font.capitalization: Font.MixedCase
    focus: true
    padding: 16
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    background: Rectangle {
        color: Theme.colors.surface
        radius: 12
    }

    contentItem: Flickable {
        // The overlay is outside the mirrored page: the popup mirrors its own content.
        LayoutMirroring.enabled: Localization.rightToLeft
        LayoutMirroring.childrenInherit: true
        implicitHeight: column.implicitHeight
        contentWidth: width
        contentHeight: column.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ColumnLayout {
            id: column
            width: parent.width
            spacing: 4
            Label {
                objectName: "updateChoiceTitle"
                text: Localization.texts.updateAction
                textFormat: Text.PlainText
                font.pixelSize: 20
                color: Theme.textColor
                Accessible.role: Accessible.Heading
                Layout.bottomMargin: 8
            }
            Repeater {
                model: dialog.entries
                ItemDelegate {
                    objectName: "update-choice-" + modelData.name
                    focusPolicy: Qt.StrongFocus
                    Layout.fillWidth: true
                    text: modelData.label
                    contentItem: IconTextContent { iconName: modelData.icon; centred: false }
                    onClicked: {
                        dialog.result = modelData.status
                        dialog.close()
                    }
                }
            }
        }
    }
}
