import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// Wraps every screen: the SOS banner above the content while somebody asks the user for help.
Item {
    id: shell
    objectName: "emergencyShell"
    default property alias content: covered.data
    property alias model: shellModel

    EmergencyShellModel {
        id: shellModel
        objectName: "emergencyShellModel"
        windowShown: shell.Window.window !== null && shell.Window.visibility !== Window.Hidden
                     && shell.Window.visibility !== Window.Minimized
        windowActive: Qt.application.state === Qt.ApplicationActive
    }

    EmergencyBanner {
        id: sosBanner
        objectName: "sosBanner"
        anchors { left: parent.left; right: parent.right; top: parent.top }
        visible: shellModel.shown
        height: visible ? implicitHeight : 0
        sosStyle: true
        // Above the navigator, which mirrors its own pages: the banner mirrors itself.
        LayoutMirroring.enabled: Localization.rightToLeft
        LayoutMirroring.childrenInherit: true
        identifier: shellModel.identifier
        text: shellModel.text
        icon: "sos"

        ToolButton {
            objectName: "sosBannerView"
            contentItem: Icon { name: "visibility" }
            font.pixelSize: Math.round(20 * Theme.textScale)
            palette.buttonText: sosBanner.foreground
            Material.foreground: sosBanner.foreground
            Layout.minimumWidth: 48
            Layout.minimumHeight: 48
            ToolTip.visible: hovered || visualFocus
            ToolTip.text: Localization.texts.sosView
            Accessible.name: Localization.texts.sosView
            onClicked: shellModel.view()
        }
        ToolButton {
            objectName: "sosBannerClose"
            contentItem: Icon { name: "close" }
            font.pixelSize: Math.round(20 * Theme.textScale)
            palette.buttonText: sosBanner.foreground
            Material.foreground: sosBanner.foreground
            Layout.minimumWidth: 48
            Layout.minimumHeight: 48
            ToolTip.visible: hovered || visualFocus
            ToolTip.text: Localization.texts.close
            Accessible.name: Localization.texts.close
            onClicked: shellModel.close()
        }
    }

    Item {
        id: covered
        objectName: "emergencyShellContent"
        anchors { left: parent.left; right: parent.right; top: sosBanner.bottom; bottom: parent.bottom }
    }
}
