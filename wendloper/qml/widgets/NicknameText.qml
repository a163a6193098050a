import QtQuick
import QtQuick.Controls
import Wendloper

// A nickname as every screen shows it: sanitized, and laid out in its own direction. Font, elide,
// maximumLineCount and horizontalAlignment pass through as on any Label; the alignment starts on
// the nickname's side unless a caller sets it.
Label {
    id: label

    property string nickname
    readonly property bool rightToLeft: helper.rightToLeft

    text: helper.text
    // A peer's name is never markup.
    textFormat: Text.PlainText
    horizontalAlignment: rightToLeft ? Text.AlignRight : Text.AlignLeft
    LayoutMirroring.enabled: false

    NicknameTextHelper {
        id: helper
        nickname: label.nickname
    }
}
