import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The privacy notice, with the way to the full privacy policy.
AlertDialogBox {
    id: dialog
    objectName: "privacyDialog"
    signal legalRequested()
    title: Localization.texts.privacy_policy
    text: Localization.message("privacy_policy_content", ["2026"])
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    background: Rectangle {
        color: Theme.colors.surface
        radius: 12
    }
    footer: DialogButtonBox {
        Button {
            objectName: "privacyLegal"
            text: Localization.texts.legalDocumentsTitle
            flat: true
            onClicked: dialog.legalRequested()
        }
        Button {
            objectName: "privacyClose"
            text: Localization.texts.close
            flat: true
            onClicked: dialog.close()
        }
    }
}
