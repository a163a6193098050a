import QtQuick
import QtQuick.Controls
import Wendloper

// A plain page that names the page it stands for.
Item {
    property string name
    property bool onboarding: false

    Label {
        objectName: "routeName"
        anchors.centerIn: parent
        text: parent.name
        font.pixelSize: 22
        color: Theme.textColor
    }
}
