import QtQuick
import QtQuick.Controls
import Wendloper

// A selectable chip: outlined, filled with a tick while selected.
ItemDelegate {
    id: chip
    property bool selected: false
    property string label
    text: label
    contentItem: IconTextContent { iconName: selected ? "check" : ""; centred: false }
    padding: 8
    leftPadding: 12
    rightPadding: 12
    focusPolicy: Qt.StrongFocus
    background: Rectangle {
        radius: 8
        color: chip.selected ? Theme.colors.secondaryContainer : "transparent"
        border.width: chip.selected ? 0 : 1
        border.color: Theme.colors.outline
    }
    Accessible.role: Accessible.RadioButton
    Accessible.name: label
    Accessible.checkable: true
    Accessible.checked: selected
}
