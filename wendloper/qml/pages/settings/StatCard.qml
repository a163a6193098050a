import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// A figure in a lightly tinted box bordered in its colour: icon, value and label; a security
// card shows its icon with a tick, its label and its value.
Rectangle {
    id: card
    property string icon
    property string value
    property string label
    property color tint: Theme.colors.primary
    property bool security: false

    Layout.fillWidth: true
    Layout.preferredWidth: 1
    implicitHeight: column.implicitHeight + 24
    radius: 12
    color: Qt.rgba(tint.r, tint.g, tint.b, 0.1)
    border.color: Qt.rgba(tint.r, tint.g, tint.b, 0.3)
    border.width: 1
    Accessible.role: Accessible.StaticText
    Accessible.name: label + " " + value

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.margins: 12
        spacing: 4
        RowLayout {
            spacing: 4
            Icon { name: card.icon; font.pixelSize: 22; color: card.tint }
            Icon {
                visible: card.security
                name: "check"
                font.pixelSize: 14
                color: Theme.palette.success
                Accessible.ignored: true
            }
        }
        Label {
            objectName: card.objectName + "-value"
            visible: !card.security
            text: card.value
            font.pixelSize: Math.round(22 * Theme.textScale)
            font.bold: true
            color: card.tint
        }
        Label {
            Layout.fillWidth: true
            text: card.label
            wrapMode: Text.Wrap
            font.pixelSize: Math.round(12 * Theme.textScale)
            font.weight: card.security ? Font.Medium : Font.Normal
            color: card.security ? Theme.textColor : Theme.colors.onSurfaceVariant
        }
        Label {
            objectName: card.objectName + "-security-value"
            visible: card.security
            Layout.fillWidth: true
            text: card.value
            horizontalAlignment: Text.AlignLeft
            wrapMode: Text.Wrap
            font.pixelSize: Math.round(12 * Theme.textScale)
            color: Theme.colors.onSurfaceVariant
        }
    }
}
