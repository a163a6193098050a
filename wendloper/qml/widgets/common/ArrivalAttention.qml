import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// Wraps the screens: an alarm banner above them while a received check-in is overdue or the own
// trip has reached its expected arrival; the chevron opens the arrival check-ins page.
Item {
    id: attention
    objectName: "arrivalAttention"
    default property alias content: covered.data
    property alias model: attentionModel

    ArrivalAttentionModel {
        id: attentionModel
        objectName: "arrivalAttentionModel"
        foreground: Qt.application.state === Qt.ApplicationActive
    }

    EmergencyBanner {
        id: banner
        objectName: "arrivalBanner"
        anchors { left: parent.left; right: parent.right; top: parent.top }
        visible: attentionModel.shown
        height: visible ? implicitHeight : 0
        sosStyle: false
        LayoutMirroring.enabled: Localization.rightToLeft
        LayoutMirroring.childrenInherit: true
        identifier: attentionModel.identifier
        text: attentionModel.text
        icon: "timer"

        ToolButton {
            objectName: "arrivalBannerOpen"
            contentItem: Icon { name: "chevron_right"; directional: true }
            font.pixelSize: Math.round(24 * Theme.textScale)
            palette.buttonText: banner.foreground
            Material.foreground: banner.foreground
            Layout.minimumWidth: 48
            Layout.minimumHeight: 48
            ToolTip.visible: hovered || visualFocus
            ToolTip.text: Localization.texts.arrivalTitle
            Accessible.name: Localization.texts.arrivalTitle
            onClicked: attentionModel.open()
        }
    }

    Item {
        id: covered
        objectName: "arrivalAttentionContent"
        anchors { left: parent.left; right: parent.right; top: banner.bottom; bottom: parent.bottom }
    }
}
