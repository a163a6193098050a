import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Wendloper

// The dialog every screen shows: an opaque surface of its own, its title and button bands in that
// same colour (the style draws them in the dialog colour, which follows Material.background), and
// the palette's scrim over the page behind it.
Dialog {
    id: dialog
    Material.background: Theme.colors.surface
    Material.foreground: Theme.textColor
    font.capitalization: Font.MixedCase

    background: Rectangle {
        color: dialog.Material.background
        radius: 2
    }
    // The title may carry a peer's name: plain text, set at the start of the reading direction.
    header: Label {
        text: dialog.title
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignLeft
        visible: dialog.title.length > 0
        elide: Label.ElideRight
        padding: 24
        bottomPadding: 0
        font.bold: true
        font.pixelSize: 16
        color: dialog.Material.foreground
        background: Rectangle {
            color: dialog.Material.background
            radius: 2
        }
    }
    Overlay.modal: ModalScrim {}
    Overlay.modeless: ModalScrim {}
}
