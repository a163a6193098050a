import QtQuick
import Wendloper

// The dim behind a modal dialog or sheet: the palette's scrim, the same in the light and the dark
// theme (the style's own dim lightens the page in the dark theme).
Rectangle {
    color: Qt.rgba(Theme.colors.scrim.r, Theme.colors.scrim.g, Theme.colors.scrim.b, 0.32)
}
