import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The temporary Wi-Fi question or help: a title, a scrolling message and its buttons. The dialog's
// result is Accepted only when the confirming button closed it; the texts are
// showHotspotNetworkDialog's.
AlertDialogBox {
    id: dialog
    objectName: "hotspot-network-dialog"
    property string cancelLabel
    property string acceptLabel
    property string closeLabel

    footer: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true }
        Button {
            objectName: "hotspot-dialog-cancel"
            visible: dialog.cancelLabel.length > 0
            flat: true
            implicitWidth: Math.max(48, implicitContentWidth + leftPadding + rightPadding)
            implicitHeight: 48
            text: dialog.cancelLabel
            onClicked: dialog.reject()
        }
        FilledButton {
            objectName: "hotspot-dialog-accept"
            visible: dialog.acceptLabel.length > 0
            implicitWidth: Math.max(48, implicitContentWidth + leftPadding + rightPadding)
            text: dialog.acceptLabel
            onClicked: dialog.accept()
        }
        FilledButton {
            objectName: "hotspot-dialog-close"
            visible: dialog.closeLabel.length > 0
            implicitWidth: Math.max(48, implicitContentWidth + leftPadding + rightPadding)
            text: dialog.closeLabel
            onClicked: dialog.reject()
        }
        Item { Layout.preferredWidth: 16 }
    }
}
