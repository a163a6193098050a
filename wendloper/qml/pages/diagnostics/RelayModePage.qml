import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// Relay mode: the hint, the state card and its switch, the router's relay figures and the
// platform hint. Every decision is the page model's.
Page {
    id: page
    objectName: "relayMode"
    property alias model: relayModel
    readonly property var v: relayModel.view

    component Counter: Rectangle {
        property string icon
        property string label
        property string value
        Layout.fillWidth: true
        implicitHeight: counterColumn.implicitHeight + 24
        radius: 12
        color: Theme.colors.surfaceContainerLow
        RowLayout {
            anchors.fill: parent
            anchors.margins: 12
            spacing: 12
            Icon {
                name: parent.parent.icon
                font.pixelSize: 24
                color: Theme.colors.primary
                Accessible.ignored: true
            }
            ColumnLayout {
                id: counterColumn
                Layout.fillWidth: true
                spacing: 2
                Label {
                    Layout.fillWidth: true
                    text: parent.parent.parent.label
                    wrapMode: Text.Wrap
                    color: Theme.colors.onSurfaceVariant
                }
                Label {
                    objectName: parent.parent.parent.objectName + "-value"
                    Layout.fillWidth: true
                    text: parent.parent.parent.value
                    // A count has no direction of its own: it starts where its label does.
                    horizontalAlignment: Text.AlignLeft
                    wrapMode: Text.Wrap
                    font.pixelSize: Math.round(22 * Theme.textScale)
                    color: Theme.textColor
                }
            }
        }
    }

    RelayModePageModel {
        id: relayModel
        objectName: "relayModeModel"
    }

    Component.onCompleted: relayModel.begin()
    Component.onDestruction: relayModel.close()
    StackView.onRemoved: relayModel.close()

    background: Rectangle { color: Theme.background }

    header: ToolBar {
        Material.background: Theme.colors.surface
        Material.foreground: Theme.textColor
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 8
            anchors.rightMargin: 8
            ToolButton {
                objectName: "relay-mode-back"
                contentItem: Icon { name: "arrow_back"; directional: true }
                Accessible.name: Localization.texts.close
                onClicked: if (page.StackView.view) page.StackView.view.popPage()
            }
            Label {
                objectName: "relay-mode-title"
                Layout.fillWidth: true
                text: Localization.texts.relayModeTitle
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: 20
                color: Theme.textColor
            }
        }
    }

    Flickable {
        id: scroll
        anchors.fill: parent
        contentWidth: width
        contentHeight: content.implicitHeight + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: content
            width: Math.min(scroll.width - 32, 760)
            x: (scroll.width - width) / 2
            y: 16
            spacing: 12

            Label {
                objectName: "relay-mode-hint"
                Layout.fillWidth: true
                text: Localization.texts.relayModeHint
                wrapMode: Text.Wrap
                color: Theme.textColor
            }

            Rectangle {
                objectName: "relay-mode-card"
                Layout.fillWidth: true
                implicitHeight: cardRow.implicitHeight + 32
                radius: 12
                color: Theme.colors.surfaceContainerLow
                Accessible.role: Accessible.AlertMessage
                Accessible.name: page.v.stateText || ""
                RowLayout {
                    id: cardRow
                    anchors.fill: parent
                    anchors.margins: 16
                    spacing: 16
                    Icon {
                        name: page.v.active ? "hexagon" : "power_settings_new"
                        font.pixelSize: 32
                        color: Theme.colors.primary
                        Accessible.ignored: true
                    }
                    Label {
                        objectName: "relay-mode-state"
                        Layout.fillWidth: true
                        text: page.v.stateText || ""
                        wrapMode: Text.Wrap
                        font.pixelSize: Math.round(16 * Theme.textScale)
                        font.weight: Font.Medium
                        color: Theme.textColor
                    }
                }
            }

            FilledButton {
                id: toggle
                objectName: "relay-mode-toggle"
                Layout.fillWidth: true
                Layout.maximumWidth: 400
                Layout.minimumHeight: 48
                enabled: page.v.buttonEnabled === true
                text: page.v.buttonLabel || ""
                iconName: page.v.buttonBusy ? "" : (page.v.buttonStop ? "stop" : "power_settings_new")
                onClicked: relayModel.toggle()
                BusyIndicator {
                    objectName: "relay-mode-progress"
                    visible: page.v.buttonBusy === true
                    running: visible
                    width: 24
                    height: 24
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.left: parent.left
                    anchors.leftMargin: 12
                    Material.accent: Theme.colors.onPrimary
                }
            }

            Counter {
                objectName: "relay-mode-neighbours"
                icon: "group"
                label: Localization.texts.diagnosticNeighbours
                value: page.v.neighbours || ""
            }
            Counter {
                objectName: "relay-mode-forwarded"
                icon: "swap_horiz"
                label: Localization.texts.relayModeForwarded
                value: page.v.forwarded || ""
            }
            Counter {
                objectName: "relay-mode-queue"
                icon: "storage"
                label: Localization.texts.diagnosticQueue
                value: page.v.queue || ""
            }

            Label {
                objectName: "relay-mode-since-start"
                Layout.fillWidth: true
                text: Localization.texts.relayModeSinceStart
                wrapMode: Text.Wrap
                color: Theme.colors.onSurfaceVariant
            }

            Label {
                objectName: "relay-mode-battery-help"
                Layout.fillWidth: true
                visible: page.v.batteryHelpShown === true
                text: Localization.texts.relayModeBatteryHelp
                wrapMode: Text.Wrap
                color: Theme.textColor
            }
            Button {
                objectName: "relay-mode-settings"
                visible: page.v.batteryHelpShown === true
                Material.background: "transparent"
                text: Localization.texts.settings
                contentItem: IconTextContent { iconName: "settings" }
                onClicked: relayModel.openBatterySettings()
            }
            Label {
                objectName: "relay-mode-desktop-hint"
                Layout.fillWidth: true
                visible: page.v.desktopHintShown === true
                text: Localization.texts.relayModeDesktopHint
                wrapMode: Text.Wrap
                color: Theme.textColor
            }
        }
    }
}
