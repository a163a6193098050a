import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The card that announces the notice of an earlier "I'm safe" send; no space without one.
Item {
    id: notice
    objectName: "safety-status-notice"
    property alias model: noticeModel

    SafetyStatusNoticeModel {
        id: noticeModel
    }

    visible: noticeModel.shown
    implicitWidth: visible ? card.implicitWidth : 0
    implicitHeight: visible ? card.implicitHeight + 16 : 0

    Pane {
        id: card
        objectName: "safety-status-card"
        width: notice.width
        padding: 12
        Material.elevation: 1
        Accessible.role: Accessible.AlertMessage
        Accessible.name: noticeModel.text
        background: Rectangle {
            radius: 12
            color: Theme.colors.surfaceContainerLow
        }
        RowLayout {
            width: parent.width
            spacing: 12
            Icon {
                name: "info"
                font.pixelSize: 20
                color: Theme.textColor
                Accessible.ignored: true
            }
            Label {
                objectName: "safety-status-text"
                Layout.fillWidth: true
                text: noticeModel.text
                wrapMode: Text.Wrap
                color: Theme.textColor
            }
            ToolButton {
                objectName: "safety-status-review"
                Layout.preferredWidth: 48
                Layout.preferredHeight: 48
                contentItem: Icon { name: "chevron_right"; directional: true }
                font.pixelSize: 20
                ToolTip.text: Localization.texts.safetyReview
                ToolTip.visible: hovered || visualFocus
                Accessible.name: Localization.texts.safetyReview
                onClicked: noticeModel.review()
            }
        }
    }
}
