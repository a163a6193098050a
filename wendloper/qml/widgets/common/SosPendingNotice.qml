import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The delivery notice of the latest SOS and, while sends wait or failed, the card that opens the
// pending dialog. Takes no space when there is nothing to tell.
Item {
    id: notice
    objectName: "sos-pending-notice"
    property alias model: pendingModel

    SosPendingNoticeModel {
        id: pendingModel
    }

    visible: pendingModel.attention || pendingModel.delivery
    implicitWidth: visible ? column.implicitWidth : 0
    implicitHeight: visible ? column.implicitHeight : 0

    ColumnLayout {
        id: column
        width: notice.width
        spacing: 8
        Loader {
            objectName: "sos-pending-delivery"
            Layout.fillWidth: true
            active: pendingModel.delivery
            visible: active
            sourceComponent: SosDeliveryNotice {}
        }
        Pane {
            objectName: "sos-pending-card"
            Layout.fillWidth: true
            visible: pendingModel.attention
            padding: 0
            Material.elevation: 1
            background: Rectangle {
                radius: 12
                color: Theme.colors.surfaceContainerLow
            }
            ReflowListTile {
                objectName: "sos-pending-row"
                width: parent.width
                title: Localization.texts.sosPending
                trailingKind: "icon"
                leading: Component {
                    Label {
                        text: "SOS"
                        font.weight: Font.Bold
                        color: Theme.colors.error
                    }
                }
                trailing: Component {
                    Icon {
                        name: "chevron_right"; directional: true
                        font.pixelSize: 20
                        color: Theme.textColor
                    }
                }
                onTapped: pendingModel.showPending()
            }
        }
    }
}
