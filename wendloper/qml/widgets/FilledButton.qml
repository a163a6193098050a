import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Wendloper

// A filled button in the theme's primary colour.
Button {
    id: button
    padding: 12
    leftPadding: 24
    rightPadding: 24

    background: Rectangle {
        implicitWidth: 120
        implicitHeight: 48
        radius: Theme.buttonRadius
        color: Theme.colors.primary
        opacity: button.enabled ? (button.down ? 0.85 : 1.0) : 0.38
    }

    contentItem: Label {
        text: button.text
        font.pixelSize: 15
        font.weight: Theme.labelLargeWeight
        color: Theme.colors.onPrimary
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
}
