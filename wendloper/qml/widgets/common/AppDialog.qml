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
    Overlay.modal: ModalScrim {}
    Overlay.modeless: ModalScrim {}
}
