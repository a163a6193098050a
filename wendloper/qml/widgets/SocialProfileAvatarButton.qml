import QtQuick
import QtQuick.Controls
import Wendloper

// The peer's avatar; a button that opens the peer's social profile while that can be opened.
Item {
    id: button
    objectName: "socialProfileAvatarButton"
    property var device
    property real size: 20
    property bool profileAvailable: false
    signal openProfile()

    implicitWidth: profileAvailable ? Math.max(48, size * 2) : size * 2
    implicitHeight: profileAvailable ? Math.max(48, size * 2) : size * 2

    UserAvatar {
        anchors.centerIn: parent
        device: button.device
        size: button.size
    }
    ToolButton {
        objectName: "socialProfileAvatarAction"
        visible: button.profileAvailable
        anchors.fill: parent
        background: null
        ToolTip.visible: hovered
        ToolTip.text: Localization.texts.socialProfileShowProfile
        Accessible.name: Localization.texts.socialProfileShowProfile
        onClicked: button.openProfile()
    }
}
