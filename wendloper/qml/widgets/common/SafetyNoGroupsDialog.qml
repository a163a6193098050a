import QtQuick
import QtQuick.Controls
import Wendloper

// No private group can take the status yet; "result" tells whether to open the groups page.
AlertDialogBox {
    id: dialog
    objectName: "safetyNoGroupsDialog"
    property bool result: false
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
                dialog.result = true
                dialog.close()
            }
        }
    }
}
