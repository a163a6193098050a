import QtQuick
import Wendloper

// The ring around the control that holds the keyboard's focus, for the whole of `window`: it lies
// over every page and popup (the window's overlay stacks at 1000001), takes no input and is no
// part of the accessibility tree. The window is given: a screen is often built before it is put
// into one.
Rectangle {
    id: ring
    objectName: "focusRing"
    property QtObject window
    readonly property real gap: 3

    parent: tracker.windowRoot
    z: 2000000
    visible: tracker.shown
    x: tracker.rect.x - gap
    y: tracker.rect.y - gap
    width: tracker.rect.width + 2 * gap
    height: tracker.rect.height + 2 * gap
    radius: 6
    color: "transparent"
    border.width: 2
    border.color: Theme.colors.primary

    FocusTracker {
        id: tracker
        objectName: "focusTracker"
        window: ring.window
    }
}
