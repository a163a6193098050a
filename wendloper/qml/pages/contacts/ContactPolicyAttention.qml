import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// Covers the screen under it while the stored contact policy cannot be read or saved: the screen
// stays in place but takes no input, and the notice offers Retry. Items placed above it (the
// emergency banners) stay usable.
Item {
    id: attention
    objectName: "contactPolicyAttention"
    // The covered screen is this item's child.
    default property alias content: covered.data
    readonly property bool shown: attentionModel.shown
    property alias model: attentionModel

    ContactPolicyAttentionModel {
        id: attentionModel
        objectName: "contactPolicyAttentionModel"
    }
    Component.onCompleted: attentionModel.begin()

    Item {
        id: covered
        objectName: "contactPolicyCovered"
        anchors.fill: parent
        enabled: !attention.shown
        // The notice covers it whole; hidden, it also leaves the accessibility tree (an ignored
        // item only hands its children to its parent).
        visible: !attention.shown
    }

    Rectangle {
        id: notice
        objectName: "contactPolicyNotice"
        anchors.fill: parent
        visible: attention.shown
        color: Theme.background
        focus: visible
        Accessible.role: Accessible.Pane
        Accessible.name: Localization.texts.storageUnavailableTitle
        Accessible.description: Localization.texts.storageUnavailableBody
        // Nothing reaches the screen underneath.
        MouseArea {
            anchors.fill: parent
            hoverEnabled: true
            acceptedButtons: Qt.AllButtons
            onWheel: function (wheel) { wheel.accepted = true }
        }
        Keys.onPressed: function (event) { event.accepted = true }

        Flickable {
            anchors.fill: parent
            contentWidth: width
            contentHeight: Math.max(height, body.implicitHeight + 48)
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ColumnLayout {
                id: body
                width: Math.min(parent.width - 48, 520)
                x: (parent.width - width) / 2
                y: Math.max(24, (parent.height - implicitHeight) / 2)
                spacing: 16
                Icon {
                    Layout.alignment: Qt.AlignHCenter
                    name: "lock"
                    font.pixelSize: 48
                    color: Theme.colors.primary
                    Accessible.ignored: true
                }
                Label {
                    objectName: "storageUnavailableTitle"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: Localization.texts.storageUnavailableTitle
                    font.pixelSize: Math.round(24 * Theme.textScale)
                }
                Label {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: Localization.texts.storageUnavailableBody
                }
                FilledButton {
                    objectName: "retryAction"
                    Layout.alignment: Qt.AlignHCenter
                    Layout.minimumWidth: 48
                    Layout.minimumHeight: 48
                    enabled: !attentionModel.retrying
                    text: Localization.texts.retryAction
                    onClicked: attentionModel.retry()
                }
            }
        }
    }
}
