import QtQuick
import QtQuick.Controls
import Wendloper

// The peer's avatar; a button that opens the peer's social profile once that can be opened.
Item {
    id: button
    objectName: "socialProfileAvatarButton"
    property var device
    property real size: 20
    // Handed to the social profile page.
    property var chatAction
    readonly property bool profileAvailable: false

    implicitWidth: profileAvailable ? Math.max(48, size * 2) : size * 2
    implicitHeight: profileAvailable ? Math.max(48, size * 2) : size * 2

    UserAvatar {
        anchors.centerIn: parent
        device: button.device
        size: button.size
    }
}
