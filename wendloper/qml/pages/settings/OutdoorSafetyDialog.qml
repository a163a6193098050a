import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// Outdoor use and its limits.
AlertDialogBox {
    id: dialog
    objectName: "outdoorSafetyDialog"
    title: Localization.texts.outdoorSafetyTitle
    text: Localization.texts.outdoorSafetyDetails
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    background: Rectangle {
        color: Theme.colors.surface
        radius: 12
    }
    footer: DialogButtonBox {
        Button {
            objectName: "outdoorSafetyClose"
            text: Localization.texts.close
            flat: true
            onClicked: dialog.close()
        }
    }
}
