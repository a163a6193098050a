import QtQuick
import Wendloper

// The round avatar of a peer, drawn from its social profile's composed avatar when it has one.
SocialAvatar {
    id: avatar
    objectName: "userAvatar"
    property var device

    name: helper.name
    avatarColor: helper.avatarColor
    avatarSymbol: helper.avatarSymbol
    personIcon: helper.personIcon
    size: 20

    UserAvatarHelper {
        id: helper
        device: avatar.device
    }
}
