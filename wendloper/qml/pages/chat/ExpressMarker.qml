import QtQuick
import QtQuick.Controls

// Marks a quick message with a small label in the bubble's text colour.
Label {
    property color markerColor: "black"
    textFormat: Text.PlainText
    font.pixelSize: 11
    font.weight: Font.DemiBold
    color: markerColor
    bottomPadding: 4
}
