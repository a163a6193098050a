import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Wendloper

// A group screen's confirmation: the title, the text, Cancel and a filled button ("Continue"
// unless the caller names it). Its result is Dialog.Accepted only for the filled button.
AlertDialogBox {
    id: dialog
    objectName: "groupConfirmDialog"
    property string acceptLabel: Localization.texts.continueLabel
    background: Rectangle {
        color: Theme.colors.surface
        radius: 12
    }
    footer: DialogButtonBox {
        Button {
            objectName: "groupConfirmCancel"
            text: Localization.texts.cancel
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        FilledButton {
            objectName: "groupConfirmAccept"
            text: dialog.acceptLabel
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }
}
