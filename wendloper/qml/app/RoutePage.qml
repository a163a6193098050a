import QtQuick
import QtQuick.Controls
import Wendloper

// A plain page that names the page it stands for, with the way back when it was pushed.
Item {
    id: page
    property string name
    property bool onboarding: false

    PageBackButton {
        objectName: "routeBack"
        page: page
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.margins: 8
    }

    Label {
        objectName: "routeName"
        anchors.centerIn: parent
        text: parent.name
        font.pixelSize: 22
        color: Theme.textColor
    }
}
