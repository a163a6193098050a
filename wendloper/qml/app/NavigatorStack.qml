import QtQuick
import QtQuick.Controls

// The application's page stack. A page whose `pushTransition` is "fade" comes in over the page
// below with a 200 ms linear fade and leaves the same way; every other page moves with the style's
// transitions.
StackView {
    id: stack
    objectName: "navigator"

    readonly property int fadeDuration: 200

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
