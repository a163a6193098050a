import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The safety hub: the notices of pending sends, the SOS button and every safety function. Every
// decision is the page model's. As a page of its own (`standalone`) it has a title bar with Back.
Page {
    id: page
    objectName: "emergencyPage"
    property bool standalone: false
    title: Localization.texts.emergencyTitle
    Accessible.name: title

    EmergencyPageModel {
        id: emergency
        objectName: "emergencyModel"
    }

    background: Rectangle { color: Theme.background }

    header: ToolBar {
        visible: page.standalone
        height: visible ? implicitHeight : 0
        Material.background: Theme.colors.surface
        Material.foreground: Theme.textColor
        implicitHeight: Math.max(56 * Theme.textScale, titleLabel.implicitHeight + 8)
        RowLayout {
            anchors.fill: parent
            ToolButton {
                objectName: "emergencyBack"
                contentItem: Icon { name: "arrow_back"; directional: true }
                Accessible.name: Localization.texts.close
                onClicked: page.StackView.view ? page.StackView.view.pop() : undefined
            }
            Label {
                id: titleLabel
                Layout.fillWidth: true
                text: page.title
                font.pixelSize: Math.round(20 * Theme.textScale)
                elide: Text.ElideRight
            }
        }
    }

    Flickable {
        id: scroller
        objectName: "emergency-list"
        anchors.fill: parent
        contentHeight: column.implicitHeight + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: (scroller.width - width) / 2
            y: 16
            width: Math.min(scroller.width - 32, 760)
            spacing: 8

            SosPendingNotice {
                objectName: "emergency-sos-pending"
                Layout.fillWidth: true
            }
            SafetyStatusNotice {
                objectName: "emergency-safety-notice"
                Layout.fillWidth: true
            }
            BatteryStatusNotice {
                objectName: "emergency-battery"
                Layout.fillWidth: true
            }
            NormalModeOffer {
                objectName: "emergency-normal-offer"
                Layout.fillWidth: true
            }

            Button {
                id: sosButton
                objectName: "emergency-sos"
                Layout.fillWidth: true
                Layout.minimumHeight: 56
                enabled: emergency.sosEnabled
                text: "SOS"
                Accessible.name: "SOS"
                onClicked: emergency.openSos()
                contentItem: Label {
                    text: sosButton.text
                    font.pixelSize: Math.round(20 * Theme.textScale)
                    font.weight: Font.Bold
                    color: Theme.palette.onEmergency
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    objectName: "emergency-sos-background"
                    implicitHeight: 56
                    radius: Theme.buttonRadius
                    color: Theme.palette.emergency
                    opacity: sosButton.enabled ? 1.0 : 0.38
                    Rectangle {
                        anchors.fill: parent
                        radius: parent.radius
                        color: "black"
                        opacity: sosButton.down ? 0.12 : 0
                    }
                }
            }
            Label {
                objectName: "emergency-no-call"
                Layout.fillWidth: true
                text: Localization.texts.sosNoEmergencyCall
                wrapMode: Text.Wrap
                color: Theme.colors.onSurfaceVariant
            }

            ReflowListTile {
                objectName: "finding-lost-entry"
                visible: emergency.findingLostShown
                title: Localization.texts.findingLostTitle
                leading: Component { Icon { name: "my_location"; font.pixelSize: 22; color: Theme.textColor } }
                onTapped: emergency.openFindingLost()
            }
            ReflowListTile {
                objectName: "emergency-safety"
                title: Localization.texts.safetyTitle
                leading: Component { Icon { name: "add"; font.pixelSize: 22; color: Theme.textColor } }
                onTapped: emergency.openSafety()
            }
            ReflowListTile {
                objectName: "emergency-express"
                title: Localization.texts.expressTitle
                leading: Component { Icon { name: "bolt"; font.pixelSize: 22; color: Theme.textColor } }
                onTapped: emergency.openExpress()
            }
            // Entries of features that are missing are absent, not just hidden.
            Loader {
                Layout.fillWidth: true
                active: emergency.arrivalShown
                visible: active
                sourceComponent: Component {
                    ReflowListTile {
                        width: parent ? parent.width : 0
                        objectName: "emergency-arrival"
                        title: Localization.texts.arrivalTitle
                        subtitle: emergency.arrivalSubtitleKey.length > 0 ? Localization.texts[emergency.arrivalSubtitleKey] : ""
                        leading: Component { Icon { name: "timer"; font.pixelSize: 22; color: Theme.textColor } }
                        onTapped: emergency.openArrival()
                    }
                }
            }
            Loader {
                Layout.fillWidth: true
                active: emergency.relayShown
                visible: active
                sourceComponent: Component {
                    ReflowListTile {
                        width: parent ? parent.width : 0
                        objectName: "emergency-relay"
                        title: Localization.texts.relayModeTitle
                        leading: Component { Icon { name: "sensors"; font.pixelSize: 22; color: Theme.textColor } }
                        onTapped: emergency.openRelay()
                    }
                }
            }
            Loader {
                Layout.fillWidth: true
                active: emergency.selfTestShown
                visible: active
                sourceComponent: Component {
                    ReflowListTile {
                        width: parent ? parent.width : 0
                        objectName: "emergency-self-test"
                        title: Localization.texts.selfTestTitle
                        leading: Component { Icon { name: "check_box"; font.pixelSize: 22; color: Theme.textColor } }
                        onTapped: emergency.openSelfTest()
                    }
                }
            }
            ReflowExpansionTile {
                objectName: "emergency-outdoor"
                Layout.fillWidth: true
                title: Localization.texts.outdoorSafetyTitle
                leading: Component { Icon { name: "terrain"; font.pixelSize: 22; color: Theme.textColor } }
                childrenPadding: 16
                Label {
                    objectName: "emergency-outdoor-details"
                    Layout.fillWidth: true
                    text: Localization.texts.outdoorSafetyDetails
                    wrapMode: Text.Wrap
                    color: Theme.textColor
                }
            }
        }
    }
}
