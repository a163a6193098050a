import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// A public area confirmation: the title, a scrolling plain text, Cancel and Continue. Its result is
// Dialog.Accepted only for Continue; dismissing it counts as no.
AppDialog {
    id: dialog
    objectName: "areaConfirmDialog"
    property string text
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 400, 560)
    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    contentItem: Flickable {
        // The overlay is outside the mirrored page: the popup mirrors its own content.
        LayoutMirroring.enabled: Localization.rightToLeft
        LayoutMirroring.childrenInherit: true
        id: scroll
        // Delayed: while the window resizes, the dialog's size and the wrapped text's height would
        // feed each other within one update.
        Binding {
            target: scroll
            property: "implicitHeight"
            value: Math.min(body.implicitHeight, dialog.parent ? dialog.parent.height * 0.6 : 400)
            delayed: true
        }
        contentWidth: width
        contentHeight: body.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        Label {
            id: body
            objectName: "areaConfirmText"
            width: parent.width
            text: dialog.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.textColor
        }
    }

    footer: DialogButtonBox {
        LayoutMirroring.enabled: Localization.rightToLeft
        LayoutMirroring.childrenInherit: true
        Button {
            objectName: "areaConfirmCancel"
            text: Localization.texts.cancel
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        FilledButton {
            objectName: "areaConfirmContinue"
            text: Localization.texts.continueLabel
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }
}
