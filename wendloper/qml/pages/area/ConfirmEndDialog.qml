import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// Whether an alert ends: accepted only when confirmed; dismissing it counts as no.
AppDialog {
    id: dialog
    objectName: "confirmEndDialog"
    property string message
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 400, 480)
    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    // In a layout, whose polish settles the wrapped text's height after the dialog's width.
    contentItem: ColumnLayout {
        Label {
            objectName: "confirm-end-message"
            Layout.fillWidth: true
            text: dialog.message
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.textColor
        }
    }

    footer: DialogButtonBox {
        Button {
            objectName: "confirm-end-cancel"
            text: Localization.texts.cancel
            Accessible.name: Localization.texts.cancel
            flat: true
            onClicked: dialog.reject()
        }
        FilledButton {
            objectName: "confirm-end-confirm"
            text: Localization.texts.confirm
            Accessible.name: Localization.texts.confirm
            onClicked: dialog.accept()
        }
    }
}
