import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// A confirmation: the title, a scrolling text, Cancel and a filled button labelled with the title.
// Its result is Dialog.Accepted only for that button.
AlertDialogBox {
    id: dialog
    objectName: "contactConfirmDialog"
    background: Rectangle {
        color: Theme.colors.surface
        radius: 12
    }

    footer: DialogButtonBox {
        Button {
            objectName: "contactConfirmCancel"
            text: Localization.texts.cancel
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        FilledButton {
            objectName: "contactConfirmAccept"
            text: dialog.title
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }
}
