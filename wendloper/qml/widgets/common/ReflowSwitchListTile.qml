import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// A switch row. Without a change action (a function given the new value) it is disabled. When
// stacked, the switch sits below the texts and a tap anywhere on the row toggles it.
ReflowListTile {
    id: row
    property var changeAction: null
    property bool adaptive: true

    enabled: changeAction !== null
    announceTapAsButton: false
    trailingKind: "other"
    Accessible.role: Accessible.CheckBox
    Accessible.checkable: true
    Accessible.checked: checked
    trailing: Component {
        Switch {
            id: rowSwitch
            objectName: "reflowSwitch"
            // Found by the row's title, as the row itself is.
            Accessible.name: row.title
            checked: row.checked
            enabled: row.changeAction !== null
            focusPolicy: row.reflowed ? Qt.NoFocus : Qt.StrongFocus
            // The handle's shadow is an offscreen layer; a switch that is not shown drops it.
            Component.onCompleted: {
                if (indicator && indicator.handle) {
                    indicator.handle.layer.enabled = Qt.binding(function () { return rowSwitch.visible })
                }
            }
            onToggled: {
                const value = checked
                checked = Qt.binding(function () { return row.checked })
                if (row.changeAction) {
                    row.changeAction(value)
                }
            }
        }
    }
    onTapped: {
        if (changeAction) {
            changeAction(!checked)
        }
    }
}
