import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// The battery notice while discovery saves energy on a low or critical battery.
Pane {
    id: notice
    property alias model: noticeModel
    // False where another notice takes precedence.
    property bool active: true
    readonly property bool shown: active && noticeModel.shown

    BatteryStatusNoticeModel {
        id: noticeModel
    }

    visible: shown
    padding: 12
    background: Rectangle {
        radius: 12
        color: noticeModel.critical ? Theme.colors.errorContainer : Theme.colors.secondaryContainer
    }
    Accessible.role: Accessible.AlertMessage
    Accessible.name: noticeModel.accessibleLabel
    ToolTip.text: noticeModel.hint
    ToolTip.visible: hover.hovered
    HoverHandler { id: hover }

    RowLayout {
        anchors.fill: parent
        spacing: 12
        Icon {
            name: "bolt"
            font.pixelSize: 20
            color: noticeModel.critical ? Theme.colors.onErrorContainer : Theme.colors.onSecondaryContainer
            Accessible.ignored: true
        }
        Label {
            objectName: "battery-notice-title"
            Layout.fillWidth: true
            text: noticeModel.title
            wrapMode: Text.Wrap
            font.weight: Font.Medium
            color: noticeModel.critical ? Theme.colors.onErrorContainer : Theme.colors.onSecondaryContainer
            Accessible.ignored: true
        }
    }
}
