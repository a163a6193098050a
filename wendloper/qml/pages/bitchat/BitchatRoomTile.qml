import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// The home conversation list's row of the public Bitchat room; nothing at all while Bitchat
// cannot be read.
ReflowListTile {
    id: tile
    objectName: "bitchat-room-tile"

    property bool active: false
    readonly property bool shown: tileModel.shown

    visible: tileModel.shown
    title: Localization.texts.bitchatRoomTitle
    subtitle: "Bitchat \u00B7 #mesh"
    leading: Component {
        Icon {
            name: "chat"
            font.pixelSize: 22
            color: Theme.colors.primary
        }
    }
    trailing: Component {
        Icon {
            name: "chevron_right"; directional: true
            font.pixelSize: 22
            color: Theme.colors.onSurfaceVariant
        }
    }
    onTapped: tileModel.tap(tile)

    BitchatRoomTileModel {
        id: tileModel
        active: tile.active
    }
    Component.onCompleted: tileModel.begin()
    Component.onDestruction: tileModel.dispose()
}
