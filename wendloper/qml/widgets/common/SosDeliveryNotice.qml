import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The delivery state of the latest SOS: when it was sent, who received it, the public copy's
// relays, what could not be sent, and its end or the offer to end it. Empty while no SOS is fresh.
Item {
    id: notice
    objectName: "sos-delivery-notice"
    property alias model: deliveryModel

    SosDeliveryNoticeModel {
        id: deliveryModel
    }

    visible: deliveryModel.shown
    implicitWidth: deliveryModel.shown ? card.implicitWidth : 0
    implicitHeight: deliveryModel.shown ? card.implicitHeight : 0

    Pane {
        id: card
        visible: deliveryModel.shown
        width: notice.width
        padding: 16
        Material.elevation: 1
        background: Rectangle {
            radius: 12
            color: Theme.colors.surfaceContainerLow
        }

        ColumnLayout {
            width: parent.width
            spacing: 8
            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                Rectangle {
                    implicitWidth: 36
                    implicitHeight: 36
                    radius: 8
                    color: Theme.colors.errorContainer
                    Label {
                        anchors.centerIn: parent
                        text: "SOS"
                        font.pixelSize: 11
                        font.weight: Font.Bold
                        color: Theme.colors.onErrorContainer
                    }
                }
                Label {
                    objectName: "sos-delivery-title"
                    Layout.fillWidth: true
                    text: deliveryModel.title
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 16
                    font.weight: Font.Medium
                    color: Theme.textColor
                }
                ToolButton {
                    objectName: "sos-delivery-close"
                    contentItem: Icon { name: "close" }
                    ToolTip.text: deliveryModel.closeLabel
                    ToolTip.visible: hovered
                    Accessible.name: deliveryModel.closeLabel
                    onClicked: deliveryModel.close()
                }
            }
            Column {
                objectName: "sos-delivery-lines"
                Layout.fillWidth: true
                spacing: 4
                Accessible.role: Accessible.StaticText
                Repeater {
                    model: deliveryModel.lines
                    Label {
                        objectName: "sos-delivery-line"
                        width: parent.width
                        text: modelData
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: Theme.textColor
                    }
                }
            }
            AuthorUpdateView {
                objectName: "sos-delivery-ending"
                Layout.fillWidth: true
                visible: Object.keys(deliveryModel.ending).length > 0
                entry: deliveryModel.ending
                textColor: Theme.textColor
            }
            Button {
                objectName: "sos-delivery-end"
                visible: deliveryModel.endOffered
                text: deliveryModel.endLabel
                contentItem: IconTextContent { iconName: "check" }
                Accessible.name: deliveryModel.endLabel
                flat: true
                onClicked: deliveryModel.requestEnd()
                background: Rectangle {
                    implicitHeight: 40
                    radius: height / 2
                    color: "transparent"
                    border.width: 1
                    border.color: Theme.colors.onSurfaceVariant
                }
            }
        }
    }
}
