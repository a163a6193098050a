import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Wendloper

// The content of a button or row that shows an icon before its text: the control's own text, in
// its text colour and font, after the named icon. Set as the control's contentItem.
Item {
    id: content

    property string iconName
    readonly property Control control: parent
    property color color: control && !control.enabled ? control.Material.hintTextColor
                                                      : (control ? control.Material.foreground : Theme.textColor)

    implicitWidth: row.implicitWidth
    implicitHeight: row.implicitHeight

    Row {
        id: row
        anchors.centerIn: parent
        width: Math.min(implicitWidth, parent.width)
        spacing: 8
        Icon {
            visible: content.iconName.length > 0
            anchors.verticalCenter: parent.verticalCenter
            name: content.iconName
            size: 18
            color: content.color
        }
        Label {
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, row.width - (content.iconName.length > 0 ? 26 : 0))
            text: content.control ? content.control.text : ""
            font: content.control ? content.control.font : Theme.labelLarge
            elide: Text.ElideRight
            color: content.color
        }
    }
}
