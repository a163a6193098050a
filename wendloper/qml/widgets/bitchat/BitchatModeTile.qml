import QtQuick
import Wendloper

// The settings page's Bitchat tile: the switch, the name on Bitchat and "Learn more".
BitchatChoiceBody {
    id: tile
    objectName: "bitchat-mode-tile"
    // The hosting tab is on screen.
    property bool active: false
    property bool routeCurrent: true
    choice: tileModel

    BitchatModeTileModel {
        id: tileModel
        active: tile.active
        routeCurrent: tile.routeCurrent
    }
    Component.onCompleted: tileModel.begin()
    Component.onDestruction: tileModel.dispose()
}
