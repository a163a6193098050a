import QtQuick
import QtQuick.Controls
import Wendloper

// The back control of a page in the application's stack: shown while a page lies below it, and
// it pops the page. The stack's back keys press it.
ToolButton {
    id: button
    objectName: "pageBack"
    // The page it leaves: by default the page in the stack that holds it.
    property Item page: pageOf(button.parent)
    readonly property var stack: page && page.StackView.view ? page.StackView.view : null

    visible: stack !== null && page.StackView.index > 0
    implicitWidth: Math.max(48, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(48, implicitContentHeight + topPadding + bottomPadding)
    contentItem: Icon { name: "arrow_back"; directional: true }
    Accessible.name: Localization.texts.close
    onClicked: if (stack) stack.pop()

    function pageOf(item) {
        for (let holder = item; holder; holder = holder.parent) {
            if (holder.StackView.view)
                return holder
        }
        return null
    }
}
