import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// One position: Open in a maps app and Copy coordinates (when showActions), its accuracy and fix
// age when known, the uncertainty line, and the coordinates behind Show coordinates.
ColumnLayout {
    id: card
    objectName: "locationPointCard"
    // The position as its JSON map.
    property var location
    property color color: Theme.textColor
    property bool showActions: true
    // The preview's coordinates, given directly (the dialog's typed position).
    property string coordinates: ""
    property bool coordinatesShown: false
    spacing: 4

    LocationPointCardModel {
        id: cardModel
        location: card.location || ({})
    }

    RowLayout {
        visible: card.showActions
        spacing: 8
        Button {
            objectName: "locationOpenMap"
            flat: true
            text: "\ud83d\uddfa\ufe0e " + Localization.texts.locationOpenMap
            onClicked: cardModel.openMap()
        }
        Button {
            objectName: "locationCopy"
            flat: true
            text: "\u2398 " + Localization.texts.locationCopy
            onClicked: cardModel.copy()
        }
    }
    Label {
        objectName: "locationAccuracy"
        Layout.fillWidth: true
        visible: text.length > 0
        text: cardModel.accuracyText
        color: card.color
        wrapMode: Text.Wrap
    }
    Label {
        objectName: "locationAge"
        Layout.fillWidth: true
        visible: text.length > 0
        text: cardModel.ageText
        color: card.color
        wrapMode: Text.Wrap
    }
    Label {
        objectName: "locationUncertainty"
        Layout.fillWidth: true
        text: Localization.texts.locationUncertainty
        color: card.color
        wrapMode: Text.Wrap
    }
    Button {
        objectName: "locationShowCoordinates"
        flat: true
        text: (card.coordinatesShown ? "\u25be " : "\u25b8 ") + Localization.texts.locationShowCoordinates
        onClicked: card.coordinatesShown = !card.coordinatesShown
    }
    Label {
        objectName: "locationCoordinates"
        visible: card.coordinatesShown
        text: card.coordinates.length > 0 ? card.coordinates : cardModel.coordinatesText
        color: card.color
        // Coordinates read left to right in every language.
        LayoutMirroring.enabled: false
        horizontalAlignment: Text.AlignLeft
        textFormat: Text.PlainText
    }
}
