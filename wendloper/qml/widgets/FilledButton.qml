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

    background: Rectangle {
        implicitWidth: 120
        implicitHeight: 48
        radius: Theme.buttonRadius
        color: Theme.colors.primary
        opacity: button.enabled ? (button.down ? 0.85 : 1.0) : 0.38
    }

    contentItem: Item {
        // From the label's own width, so that eliding it does not feed back into the button's size.
        implicitWidth: (button.iconName.length > 0 ? 26 : 0) + label.implicitWidth
        implicitHeight: content.implicitHeight
        Row {
            id: content
            anchors.centerIn: parent
            spacing: 8
            Icon {
                visible: button.iconName.length > 0
                anchors.verticalCenter: parent.verticalCenter
                name: button.iconName
                size: 18
                color: Theme.colors.onPrimary
            }
            Label {
                id: label
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, button.availableWidth - (button.iconName.length > 0 ? 26 : 0))
                text: button.text
                elide: Text.ElideRight
                font.pixelSize: 15
                font.weight: Theme.labelLargeWeight
                color: Theme.colors.onPrimary
            }
        }
    }
}
