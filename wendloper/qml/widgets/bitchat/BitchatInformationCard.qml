import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Wendloper

// The conversation list's one-time Bitchat notice: "OK" or "Turn off"; nothing once it is
// acknowledged.
Pane {
    id: card
    objectName: "bitchat-information-card"
    // The conversation list is on screen.
    property bool active: false
    property bool routeCurrent: true
    readonly property bool shown: cardModel.view.shown === true

    visible: shown
    padding: 0
    Material.elevation: 1
    Material.background: Theme.colors.surfaceContainerLow
    implicitHeight: body.implicitHeight
    // A plain child, not the pane's content item: as the content item the column left the rows
    // that appeared after its first layout unplaced, on top of one another.
    contentItem: Item {}
    BitchatChoiceBody {
        id: body
        parent: card
        width: card.width
        choice: cardModel
    }

    BitchatInformationCardModel {
        id: cardModel
        active: card.active
        routeCurrent: card.routeCurrent
    }
    Component.onCompleted: cardModel.begin()
    Component.onDestruction: cardModel.dispose()
}
