import QtQuick
import QtQuick.Controls
import Wendloper

// A round avatar of radius `size`: the person icon, or the composed avatar's symbol for the name,
// in the avatar's colours. Decorative: screen readers skip it.
Rectangle {
    id: avatar
    property string name
    // The composed avatar: colour code and symbol ("" for none); the default is blue.
    property int avatarColor: 1
    property string avatarSymbol
    property bool personIcon: false
    property real size: 20

    implicitWidth: size * 2
    implicitHeight: size * 2
    radius: size
    color: helper.background
    Accessible.ignored: true

    SocialAvatarHelper {
        id: helper
        name: avatar.name
        avatarColor: avatar.avatarColor
        avatarSymbol: avatar.avatarSymbol
    }

    Label {
        objectName: "avatarSymbol"
        anchors.centerIn: parent
        visible: !avatar.personIcon
        text: helper.symbol
        textFormat: Text.PlainText
        color: helper.foreground
        // Not scaled with the text size.
        font.pixelSize: avatar.size
        font.weight: Font.DemiBold
    }
    Icon {
        objectName: "avatarPersonIcon"
        anchors.centerIn: parent
        visible: avatar.personIcon
        name: "person"
        color: helper.foreground
        size: avatar.size
    }
}
