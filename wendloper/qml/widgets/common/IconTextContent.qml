import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Wendloper

// The content of a button or row that shows an icon before its text: the control's own text, in
// its text colour and font, after the named icon. Set as the control's contentItem.
Item {
    id: content

    property string iconName
    // Rows of a list or menu start at the leading edge; buttons centre their content.
    property bool centred: true
    // A disclosure's chevron follows its label.
    property bool iconAfter: false
    readonly property Item control: parent
    property color color: control && !control.enabled ? control.Material.hintTextColor
                                                      : (control ? control.Material.foreground : Theme.textColor)

    // From the label's own width, so that eliding it does not feed back into the control's size.
    implicitWidth: (iconName.length > 0 ? 26 : 0) + label.implicitWidth
    implicitHeight: row.implicitHeight

    Row {
        id: row
        anchors.verticalCenter: parent.verticalCenter
        anchors.horizontalCenter: content.centred ? parent.horizontalCenter : undefined
        anchors.left: content.centred ? undefined : parent.left
        spacing: 8
        layoutDirection: content.iconAfter ? Qt.RightToLeft : Qt.LeftToRight
        Icon {
            visible: content.iconName.length > 0
            anchors.verticalCenter: parent.verticalCenter
            name: content.iconName
            size: 18
            color: content.color
        }
        Label {
            id: label
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, content.width - (content.iconName.length > 0 ? 26 : 0))
            text: content.control ? content.control.text : ""
            font: content.control ? content.control.font : Theme.labelLarge
            elide: Text.ElideRight
            color: content.color
        }
    }
}
