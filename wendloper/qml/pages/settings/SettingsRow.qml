import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// A settings row: icon, title and subtitle, and for an action row a colour and a small forward
// arrow; `check` puts the success colour's check-circle at its end.
ReflowListTile {
    id: row
    property string icon
    // For an action row; transparent for a plain settings row.
    property color accent: "transparent"
    readonly property bool action: accent.a > 0
    property bool check: false

    trailingKind: action || check ? "icon" : "none"
    titleColor: action ? accent : Theme.textColor
    leading: Component {
        Label {
            text: row.icon
            font.pixelSize: 22
            color: row.action ? row.accent : Theme.colors.onSurfaceVariant
            Accessible.ignored: true
        }
    }
    trailing: row.action ? arrow : (row.check ? checkMark : null)
    Component {
        id: arrow
        Label {
            text: row.mirrored ? "\u2190" : "\u2192"
            font.pixelSize: 16
            color: row.accent
            Accessible.ignored: true
        }
    }
    Component {
        id: checkMark
        Label {
            text: "\u2714"
            font.pixelSize: 20
            color: Theme.palette.success
            Accessible.ignored: true
        }
    }
}
