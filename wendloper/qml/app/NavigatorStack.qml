import QtQuick
import QtQuick.Controls

// The application's page stack. A page whose `pushTransition` is "fade" comes in over the page
// below with a 200 ms linear fade and leaves the same way; every other page moves with the style's
// transitions. Wherever the page on top shows a back control, Escape, Backspace and Alt with the
// arrow that points back (Alt+Right when mirrored) press it; an open popup takes Escape first,
// and a text field keeps Backspace.
StackView {
    id: stack
    objectName: "navigator"

    readonly property int fadeDuration: 200
    // The back control the page on top shows, or null.
    readonly property Item backControl: depth > 1 ? backControlIn(currentItem, 0) : null

    // The style's own transitions, read once the stack is complete and before any page changes them.
    property bool styleRead: false
    property Transition stylePushEnter
    property Transition stylePushExit
    property Transition stylePopEnter
    property Transition stylePopExit

    Component.onCompleted: {
        stylePushEnter = pushEnter
        stylePushExit = pushExit
        stylePopEnter = popEnter
        stylePopExit = popExit
        styleRead = true
        useTransitionsOf(currentItem)
    }
    onCurrentItemChanged: useTransitionsOf(currentItem)

    function fades(page) {
        return page !== null && page !== undefined && page.pushTransition === "fade"
    }
    // The pop transitions belong to the page on top.
    function useTransitionsOf(top) {
        if (!styleRead)
            return
        const fade = fades(top)
        popEnter = fade ? keepBelow : stylePopEnter
        popExit = fade ? fadeOut : stylePopExit
    }

    // For the C++ navigator, which cannot call the stack's own variadic methods.
    function pushPage(page) {
        const fade = fades(page)
        pushEnter = fade ? fadeIn : stylePushEnter
        pushExit = fade ? keepBelow : stylePushExit
        return push(page) !== null
    }
    function popPage() {
        return pop() !== null
    }
    function popToFirst() {
        return depth > 1 ? pop(null) !== null : false
    }

    // A page's back control is the visible, enabled button named "...Back" or "...-back" in its
    // frame; list contents are not searched.
    readonly property int backSearchDepth: 6
    function backControlIn(item, level) {
        if (!item || !item.visible || level > backSearchDepth)
            return null
        const name = item.objectName
        // QML's instanceof does not know the controls' C++ types: a button is what can be clicked.
        const button = typeof item.clicked === "function" && item.down !== undefined
        if (button && (name.endsWith("Back") || name.endsWith("-back")))
            return item.enabled ? item : null
        if (item instanceof Flickable)
            return null
        const children = item.children
        for (let i = 0; i < children.length; ++i) {
            const found = backControlIn(children[i], level + 1)
            if (found)
                return found
        }
        return null
    }
    function goBack() {
        if (!backControl || busy)
            return false
        backControl.clicked()
        return true
    }

    Shortcut {
        objectName: "navigatorBackKeys"
        enabled: stack.backControl !== null
        sequences: ["Escape", "Backspace", stack.LayoutMirroring.enabled ? "Alt+Right" : "Alt+Left"]
        onActivated: stack.goBack()
    }

    Transition {
        id: fadeIn
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: stack.fadeDuration; easing.type: Easing.Linear }
    }
    Transition {
        id: fadeOut
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: stack.fadeDuration; easing.type: Easing.Linear }
    }
    // The page below stays in place while the fading page covers or uncovers it.
    Transition {
        id: keepBelow
        PauseAnimation { duration: stack.fadeDuration }
    }
}
