import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// One destination of the home page's rail or bottom bar: its icon with the request badge, and
// its title always shown.
ItemDelegate {
    id: button

    property var tab: ({})
    property bool selected: false
    // The rail's destinations carry their own names; the bar's are the tabs' keys.
    property string keyPrefix: ""
    signal chosen()

    objectName: keyPrefix + (tab.key || "")
    focusPolicy: Qt.StrongFocus
    implicitHeight: Math.max(56, column.implicitHeight + 16)
    // The label spans the whole destination.
    leftPadding: 0
    rightPadding: 0
    onClicked: button.chosen()
    ToolTip.text: Localization.texts[tab.titleKey] || ""
    ToolTip.visible: hovered
    Accessible.name: Localization.texts[tab.titleKey] || ""

    background: Item {}

    contentItem: ColumnLayout {
        id: column
        spacing: 4
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 56
            Layout.preferredHeight: 32
            radius: 16
            color: button.selected ? Qt.rgba(Theme.colors.primary.r, Theme.colors.primary.g, Theme.colors.primary.b, 0.12)
                                   : "transparent"
            Icon {
                anchors.centerIn: parent
                name: ["chat_bubble_outline", "radar", "health_and_safety", "settings"][button.tab.index] || ""
                color: button.selected ? Theme.colors.primary : Theme.colors.onSurfaceVariant
            }
            Label {
                objectName: button.objectName + "-badge"
                visible: (button.tab.badge || 0) > 0
                anchors.right: parent.right
                anchors.top: parent.top
                text: button.tab.badge || 0
                font.pixelSize: 11
                color: Theme.colors.onPrimary
                padding: 3
                background: Rectangle {
                    radius: height / 2
                    color: Theme.colors.primary
                }
            }
        }
        Label {
            objectName: button.objectName + "-label"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: Localization.texts[button.tab.titleKey] || ""
            // Lines break between words only.
            wrapMode: Text.WordWrap
            maximumLineCount: 2
            elide: Text.ElideRight
            color: button.selected ? Theme.colors.primary : Theme.colors.onSurfaceVariant
        }
    }
}
