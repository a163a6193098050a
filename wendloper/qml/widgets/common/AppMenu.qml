import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Wendloper

// The menu every screen shows: drawn on the palette's container surface (the style's menu colour
// does not follow the palette), opening from its button towards the reading direction.
Menu {
    id: menu
    Material.background: Theme.colors.surfaceContainer
    Material.foreground: Theme.textColor
    font.capitalization: Font.MixedCase
    // As wide as its widest entry (the style keeps one width and cuts longer labels), within the window.
    width: {
        let widest = implicitBackgroundWidth + leftInset + rightInset
        for (let i = 0; i < count; ++i) {
            const entry = itemAt(i)
            if (entry)
                widest = Math.max(widest, entry.implicitWidth + leftPadding + rightPadding)
        }
        const window = parent ? parent.Window.window : null
        return window ? Math.min(widest, window.width - 16) : widest
    }

    background: Rectangle {
        implicitWidth: 200
        implicitHeight: 48
        radius: 4
        color: menu.Material.background
        border.width: 1
        border.color: Theme.colors.outlineVariant
    }

    // Opens at `y` of `button` (the menu's parent when none is given), its start edge on the
    // button's: the left edge, or the right one where the layout is mirrored.
    function openFrom(button, y) {
        const from = button || menu.parent
        popup(from, Localization.rightToLeft ? from.width - menu.width : 0, y || 0)
    }
}
