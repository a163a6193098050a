import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The card that offers normal mode to someone who has grown out of protected mode; an empty
// element while no choice is due.
Item {
    id: offer
    objectName: "normal-mode-offer"
    property alias model: model

    NormalModeOfferModel {
        id: model
    }

    visible: model.shown
    implicitWidth: model.shown ? card.implicitWidth : 0
    implicitHeight: model.shown ? card.implicitHeight : 0

    Pane {
        id: card
        objectName: "normal-mode-card"
        visible: model.shown
        width: offer.width
        padding: 16
        Material.elevation: 1
        background: Rectangle {
            radius: 12
            color: Theme.colors.surfaceContainerLow
        }

        ColumnLayout {
            width: parent.width
            spacing: 0
            Label {
                objectName: "normal-mode-title"
                Layout.fillWidth: true
                text: Localization.texts.normalModeTitle
                wrapMode: Text.Wrap
                font.pixelSize: 16
                font.weight: Font.Medium
                color: Theme.textColor
            }
            Label {
                objectName: "normal-mode-description"
                Layout.fillWidth: true
                Layout.topMargin: 8
                text: Localization.texts.normalModeDescription
                wrapMode: Text.Wrap
                color: Theme.textColor
            }
            Flow {
                Layout.fillWidth: true
                Layout.topMargin: 12
                spacing: 8
                Button {
                    objectName: "normal-mode-keep"
                    text: Localization.texts.normalModeKeep
                    flat: true
                    enabled: !model.busy
                    onClicked: model.keepChosenContacts()
                    background: Rectangle {
                        implicitHeight: 40
                        radius: height / 2
                        color: "transparent"
                        border.width: 1
                        border.color: Theme.colors.onSurfaceVariant
                        opacity: parent.enabled ? 1.0 : 0.38
                    }
                }
                FilledButton {
                    objectName: "normal-mode-enable"
                    text: Localization.texts.normalModeEnable
                    enabled: !model.busy
                    onClicked: model.discoverNearby()
                }
            }
        }
    }
}
