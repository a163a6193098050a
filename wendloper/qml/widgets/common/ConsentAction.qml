import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// A filled button that runs one asynchronous consent action, with a small progress indicator
// while it runs. failed(message) passes the action's error on to the screen that placed it.
Item {
    id: consent
    objectName: "consent-action"
    property alias label: model.label
    property alias action: model.action
    property alias fill: model.fill
    property alias model: model
    signal failed(string message)

    implicitWidth: button.implicitWidth
    implicitHeight: button.height

    ConsentActionModel {
        id: model
        onFailed: function (message) { consent.failed(message) }
    }

    FilledButton {
        id: button
        objectName: "consent-action-button"
        anchors.horizontalCenter: parent.horizontalCenter
        width: model.fill ? consent.width : Math.min(implicitWidth, 400, consent.width)
        height: Math.max(48, implicitHeight)
        enabled: !model.busy
        onClicked: model.activate()

        contentItem: Item {
            implicitWidth: row.implicitWidth
            implicitHeight: row.implicitHeight
            RowLayout {
                id: row
                anchors.centerIn: parent
                width: Math.min(implicitWidth, parent.width)
                spacing: 8
                BusyIndicator {
                    objectName: "consent-action-progress"
                    visible: model.busy
                    running: visible
                    padding: 0
                    implicitWidth: 20
                    implicitHeight: 20
                    Layout.preferredWidth: 20
                    Layout.preferredHeight: 20
                    Material.accent: Theme.colors.onPrimary
                    Accessible.ignored: true
                }
                Label {
                    objectName: "consent-action-label"
                    Layout.fillWidth: true
                    text: model.label
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    font.pixelSize: 15
                    font.weight: Theme.labelLargeWeight
                    color: Theme.colors.onPrimary
                }
            }
        }
    }
}
