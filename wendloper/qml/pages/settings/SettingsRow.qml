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
        Icon {
            name: row.glyph
            font.pixelSize: 22
            color: row.isAction ? row.accent : Theme.colors.onSurfaceVariant
            Accessible.ignored: true
        }
    }
    trailing: row.isAction ? arrow : (row.check ? checkMark : null)
    Component {
        id: arrow
        Icon {
            name: "arrow_forward"; directional: true
            font.pixelSize: 16
            color: row.accent
            Accessible.ignored: true
        }
    }
    Component {
        id: checkMark
        Icon {
            name: "check_circle"
            font.pixelSize: 20
            color: Theme.palette.success
            Accessible.ignored: true
        }
    }
}
