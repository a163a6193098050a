import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Wendloper

// The theme and reading direction every stand-alone screen and the application share.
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

    background: Rectangle {
        objectName: "frameBackground"
        color: Theme.background
    }
}
