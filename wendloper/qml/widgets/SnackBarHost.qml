import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Wendloper

// Where the application's snack bar appears: at the bottom, its title in bold above its text.
// The C++ messenger decides texts, colours and how long it stays; this only lays it out.
Item {
    id: host
    objectName: "messenger"
    anchors.fill: parent
    z: 10

    readonly property alias shown: bar.visible
    property string actionLabel
    property bool untilDismissed: false

    // The action button and the dismiss button of a snack bar that has them.
    signal actionPressed()
    signal dismissed()

    function show(title, text, background, foreground, action, stays) {
        titleLabel.text = title
        titleLabel.visible = title.length > 0
        textLabel.text = text
        bar.color = background
        titleLabel.color = foreground
        textLabel.color = foreground
        actionLabel = action === undefined ? "" : action
        untilDismissed = stays === undefined ? false : stays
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
        height: Math.max(content.implicitHeight, buttons.implicitHeight) + 28
        radius: 4
        // Read as one notice; its buttons are its children.
        Accessible.role: Accessible.AlertMessage
        Accessible.name: titleLabel.visible ? titleLabel.text + "\n" + textLabel.text : textLabel.text

        Row {
            id: buttons
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4
            Button {
                objectName: "snackBarAction"
                visible: host.actionLabel.length > 0
                flat: true
                text: host.actionLabel
                Material.foreground: Theme.colors.inversePrimary
                onClicked: host.actionPressed()
            }
            ToolButton {
                objectName: "snackBarDismiss"
                visible: host.untilDismissed
                contentItem: Icon { name: "close" }
                Material.foreground: textLabel.color
                Accessible.name: Localization.texts.close
                onClicked: host.dismissed()
            }
        }

        Column {
            id: content
            anchors.left: parent.left
            anchors.right: buttons.visibleChildren.length > 0 ? buttons.left : parent.right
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
                Accessible.ignored: true
            }
            Label {
                id: textLabel
                objectName: "snackBarText"
                width: parent.width
                wrapMode: Text.Wrap
                Accessible.ignored: true
            }
        }
    }
}
