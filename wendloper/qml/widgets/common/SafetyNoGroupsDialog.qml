import QtQuick
import QtQuick.Controls
import Wendloper

// No private group can take the status yet; "result" is 1 to open the groups page.
AlertDialogBox {
    id: dialog
    objectName: "safetyNoGroupsDialog"
    title: Localization.texts.safetyTitle
    text: Localization.texts.safetyNoGroups
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    footer: DialogButtonBox {
        LayoutMirroring.enabled: Localization.rightToLeft
        LayoutMirroring.childrenInherit: true
        Button {
            objectName: "safetyNoGroupsCancel"
            text: Localization.texts.cancel
            flat: true
            onClicked: dialog.close()
        }
        FilledButton {
            objectName: "safetyNoGroupsOpen"
            text: Localization.texts.groupTitle
            onClicked: {
                dialog.result = 1
                dialog.close()
            }
        }
    }
}
