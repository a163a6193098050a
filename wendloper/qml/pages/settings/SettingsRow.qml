import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// A settings row: icon, title and subtitle, and for an action row a colour and a small forward
// arrow; `check` puts the success colour's check-circle at its end.
ReflowListTile {
    id: row
    property string glyph
    // For an action row; transparent for a plain settings row.
    property color accent: "transparent"
    readonly property bool isAction: accent.a > 0
    property bool check: false

    trailingKind: isAction || check ? "icon" : "none"
    titleColor: isAction ? accent : Theme.textColor
    leading: Component {
        Label {
            text: row.glyph
            font.pixelSize: 22
            color: row.isAction ? row.accent : Theme.colors.onSurfaceVariant
            Accessible.ignored: true
        }
    }
    trailing: row.isAction ? arrow : (row.check ? checkMark : null)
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
