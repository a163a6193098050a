import QtQuick
import QtQuick.Controls
import Wendloper

// Where the application's snack bar appears: at the bottom, its title in bold above its text.
// The C++ messenger decides texts, colours and how long it stays; this only lays it out.
Item {
    id: host
    objectName: "messenger"
    anchors.fill: parent
    z: 10

    readonly property alias shown: bar.visible

    function show(title, text, background, foreground) {
        titleLabel.text = title
        textLabel.text = text
        bar.color = background
        titleLabel.color = foreground
        textLabel.color = foreground
        bar.visible = true
    }
    function hide() {
        bar.visible = false
    }

    Rectangle {
        id: bar
        objectName: "snackBar"
        visible: false
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 12
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(parent.width - 24, 600)
        height: content.implicitHeight + 28
        radius: 4

        Column {
            id: content
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            spacing: 2

            Label {
                id: titleLabel
                objectName: "snackBarTitle"
                width: parent.width
                font.bold: true
                wrapMode: Text.Wrap
            }
            Label {
                id: textLabel
                objectName: "snackBarText"
                width: parent.width
                wrapMode: Text.Wrap
            }
        }
    }
}
