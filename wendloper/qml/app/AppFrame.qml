import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Wendloper

// The theme and reading direction every stand-alone screen and the application share. Popups and
// dialogs take their style from the window they are shown in, not from the item that opens them,
// so the window carries the same theme, accent and text colour as the frame.
Pane {
    id: frame
    padding: 0
    LayoutMirroring.enabled: Localization.rightToLeft
    LayoutMirroring.childrenInherit: true
    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.accent: Theme.colors.primary
    Material.primary: Theme.colors.primary
    Material.background: Theme.background
    Material.foreground: Theme.textColor
    // Buttons read as their texts are written; the style would set them in capitals.
    font.capitalization: Font.MixedCase

    Binding {
        when: frame.Window.window !== null
        target: frame.Window.window
        property: "Material.theme"
        value: frame.Material.theme
    }
    Binding {
        when: frame.Window.window !== null
        target: frame.Window.window
        property: "Material.accent"
        value: frame.Material.accent
    }
    Binding {
        when: frame.Window.window !== null
        target: frame.Window.window
        property: "Material.primary"
        value: frame.Material.primary
    }
    Binding {
        when: frame.Window.window !== null
        target: frame.Window.window
        property: "Material.foreground"
        value: frame.Material.foreground
    }
    // Popups are drawn in the window's overlay, outside the frame: it reads in the same direction.
    Binding {
        when: frame.Overlay.overlay !== null
        target: frame.Overlay.overlay
        property: "LayoutMirroring.enabled"
        value: frame.LayoutMirroring.enabled
    }
    Binding {
        when: frame.Overlay.overlay !== null
        target: frame.Overlay.overlay
        property: "LayoutMirroring.childrenInherit"
        value: true
    }

    // What stays in the accessibility tree while a modal popup covers the content: the snack bar.
    property alias coverNotice: cover.notice

    FocusRing { window: frame.Window.window }

    // Under a modal popup the page leaves the accessibility tree; the popup stays.
    contentItem: ModalCover {
        id: cover
        objectName: "modalCover"
        Accessible.ignored: !covered
    }

    background: Rectangle {
        objectName: "frameBackground"
        color: Theme.background
    }
}
