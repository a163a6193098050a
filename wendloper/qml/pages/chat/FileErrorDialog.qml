import QtQuick
import QtQuick.Controls
import Wendloper

// A failed file action: its text and one button that closes it.
AlertDialogBox {
    id: dialog
    objectName: "fileErrorDialog"
    footer: DialogButtonBox {
        Button {
            objectName: "file-error-close"
            text: Localization.texts.close
            flat: true
            implicitHeight: 48
            onClicked: dialog.close()
        }
    }
}
