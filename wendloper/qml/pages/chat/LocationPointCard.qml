import QtQuick
import QtQuick.Controls
import Wendloper

// A shared point: its coordinates with accuracy and fix age when known, and with actions the
// open-in-maps and copy buttons.
Column {
    id: card
    // {lines, openLabel, copyLabel} from the bubble's model.
    property var location: ({})
    property color textColor: "black"
    property bool actions: true
    signal openMap()
    signal copy()
    spacing: 2

    Repeater {
        model: card.location.lines || []
        Label {
            objectName: "location-line-" + index
            width: card.width
            text: modelData
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: index === 0 ? 14 : 12
            color: card.textColor
            // Coordinates read left to right but start where the bubble's other lines do.
            Binding on horizontalAlignment {
                when: Localization.rightToLeft
                value: Text.AlignLeft
            }
        }
    }
    Flow {
        visible: card.actions
        width: card.width
        spacing: 4
        Button {
            objectName: "location-open"
            flat: true
            text: card.location.openLabel || ""
            onClicked: card.openMap()
        }
        Button {
            objectName: "location-copy"
            flat: true
            text: card.location.copyLabel || ""
            onClicked: card.copy()
        }
    }
}
