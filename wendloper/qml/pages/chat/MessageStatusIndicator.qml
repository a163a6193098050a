import QtQuick
import QtQuick.Controls
import Wendloper

// The status line of a message: an icon (named in the icon font) and a text side by side, one
// element for accessibility, read by its text. Hidden, it takes no room.
Row {
    id: indicator
    property string icon: ""
    property string text: ""
    property bool shown: true
    property color color: "black"
    visible: shown
    width: shown ? implicitWidth : 0
    height: shown ? implicitHeight : 0
    spacing: 4
    Accessible.role: Accessible.StaticText
    Accessible.name: text

    Icon {
        objectName: "status-icon"
        visible: indicator.icon.length > 0
        name: indicator.icon
        size: 14
        color: indicator.color
        anchors.verticalCenter: parent.verticalCenter
    }
    Label {
        objectName: "status-text"
        text: indicator.text
        textFormat: Text.PlainText
        font.pixelSize: 11
        color: indicator.color
        anchors.verticalCenter: parent.verticalCenter
        Accessible.ignored: true
    }
}
