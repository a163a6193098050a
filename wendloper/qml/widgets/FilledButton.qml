import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Wendloper

// A filled button in the theme's primary colour, with an icon before its label when `iconName`
// names one.
Button {
    id: button
    property string iconName
    padding: 12
    leftPadding: 24
    rightPadding: 24
    font.pixelSize: 15
    font.weight: Theme.labelLargeWeight

    background: Rectangle {
        implicitWidth: 120
        implicitHeight: 48
        radius: Theme.buttonRadius
        color: Theme.colors.primary
        opacity: button.enabled ? (button.down ? 0.85 : 1.0) : 0.38
    }

    contentItem: IconTextContent {
        iconName: button.iconName
        color: Theme.colors.onPrimary
    }
}
