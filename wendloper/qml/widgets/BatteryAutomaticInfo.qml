import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The card that explains automatic battery management, with the battery notice below it.
Pane {
    id: card
    padding: 16
    Material.elevation: 1
    Material.background: Theme.colors.surfaceContainerLow

    ColumnLayout {
        anchors.fill: parent
        spacing: 8
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            Icon {
                name: "bolt"
                font.pixelSize: 20
                color: Theme.colors.primary
                Accessible.ignored: true
            }
            Label {
                objectName: "battery-automatic-title"
                Layout.fillWidth: true
                text: Localization.texts.batteryAutomaticTitle
                wrapMode: Text.Wrap
                font.weight: Font.Medium
                color: Theme.textColor
            }
        }
        Label {
            Layout.fillWidth: true
            text: Localization.texts.batteryAutomaticHint
            wrapMode: Text.Wrap
            color: Theme.colors.onSurfaceVariant
        }
        BatteryStatusNotice {
            objectName: "battery-automatic-notice"
            Layout.fillWidth: true
        }
    }
}
