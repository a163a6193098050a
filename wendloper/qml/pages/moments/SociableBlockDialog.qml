import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// "Block and report": the notice, the anonymous hint when given, Cancel and the filled button.
// Its result is Dialog.Accepted only for that button; dismissing it counts as Cancel.
AlertDialogBox {
    id: dialog
    objectName: "sociableBlockDialog"
    property string hint
    closePolicy: Popup.CloseOnEscape
    background: Rectangle {
        color: Theme.colors.surface
        radius: 12
    }
    contentItem: Flickable {
        implicitHeight: Math.min(body.implicitHeight, dialog.parent ? dialog.parent.height * 0.6 : 400)
        contentWidth: width
        contentHeight: body.implicitHeight
        clip: true
        ColumnLayout {
            id: body
            width: parent.width
            spacing: 12
            Label {
                Layout.fillWidth: true
                text: dialog.text
                textFormat: dialog.textFormat
                wrapMode: Text.Wrap
                color: Theme.textColor
            }
            Label {
                objectName: "sociableBlockHint"
                visible: dialog.hint.length > 0
                Layout.fillWidth: true
                text: dialog.hint
                wrapMode: Text.Wrap
                color: Theme.colors.onSurfaceVariant
                font.weight: Font.Medium
            }
        }
    }
    footer: DialogButtonBox {
        Button {
            objectName: "sociableBlockCancel"
            text: Localization.texts.cancel
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        FilledButton {
            objectName: "sociableBlockAccept"
            text: dialog.title
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }
}
