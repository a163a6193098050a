import QtQuick
import QtQuick.Controls

// The status line of a message: an icon and a text side by side, one element for accessibility.
// Hidden, it takes no room.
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

    Label {
        objectName: "status-icon"
        text: indicator.icon
        textFormat: Text.PlainText
        font.pixelSize: 14
        color: indicator.color
        Accessible.ignored: true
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
