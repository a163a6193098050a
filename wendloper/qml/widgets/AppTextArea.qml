import QtQuick
import QtQuick.Controls

// A text area that Tab and Shift+Tab leave for the next or the previous control, as a field does,
// instead of typing a tab: the keyboard alone reaches the rest of the page.
TextArea {
    id: area
    Keys.onTabPressed: function (event) {
        const next = area.nextItemInFocusChain(true)
        if (next)
            next.forceActiveFocus(Qt.TabFocusReason)
        event.accepted = true
    }
    Keys.onBacktabPressed: function (event) {
        const previous = area.nextItemInFocusChain(false)
        if (previous)
            previous.forceActiveFocus(Qt.BacktabFocusReason)
        event.accepted = true
    }
}
