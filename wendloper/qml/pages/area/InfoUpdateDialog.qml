import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// "Add a clarification": one field; Send closes with the formatted text as the result, Cancel
// or dismissing with none. The rule is the dialog model's.
Popup {
    id: dialog
    objectName: "infoUpdateDialog"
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

    InfoUpdateDialogModel {
        id: rules
        objectName: "infoUpdateModel"
        text: field.text
    }

    onOpened: field.forceActiveFocus()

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
            spacing: 8
            Label {
                text: Localization.texts.updateAddInfo
                textFormat: Text.PlainText
                font.pixelSize: 20
                color: Theme.textColor
                Accessible.role: Accessible.Heading
            }
            AppTextArea {
                id: field
                objectName: "infoUpdateField"
                horizontalAlignment: Text.AlignLeft
                Layout.fillWidth: true
                placeholderText: Localization.texts.updateInfoLabel
                Accessible.name: Localization.texts.updateInfoLabel
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.Wrap
                property real lineHeight: font.pixelSize * 1.3
                Layout.preferredHeight: Math.min(Math.max(contentHeight, lineHeight), lineHeight * 5) + topPadding + bottomPadding
            }
            Label {
                objectName: "infoUpdateError"
                visible: rules.error.length > 0
                Layout.fillWidth: true
                text: rules.error
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                maximumLineCount: 8
                color: Theme.colors.error
            }
            RowLayout {
                Layout.alignment: Qt.AlignRight
                Button {
                    objectName: "infoUpdateCancel"
                    flat: true
                    text: Localization.texts.cancel
                    onClicked: dialog.close()
                }
                FilledButton {
                    objectName: "infoUpdateSend"
                    text: Localization.texts.expressSend
                    enabled: rules.sendEnabled
                    onClicked: {
                        dialog.result = rules.formatted
                        dialog.close()
                    }
                }
            }
        }
    }
}
