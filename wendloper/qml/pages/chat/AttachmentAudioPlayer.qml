import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// An audio attachment's player: the main button and the seek slider, the time line under them;
// the unavailable text and the retry button when the file cannot be played.
Item {
    id: player
    property string filePath: ""
    property color color: Theme.textColor
    implicitWidth: 280
    implicitHeight: audioModel.failed ? unavailable.implicitHeight : playing.implicitHeight

    AttachmentAudioPlayerModel {
        id: audioModel
        objectName: "audio-model"
        filePath: player.filePath
        item: player
    }

    ColumnLayout {
        id: unavailable
        objectName: "audio-unavailable"
        anchors.left: parent.left
        anchors.right: parent.right
        visible: audioModel.failed
        spacing: 4
        Label {
            objectName: "audio-unavailable-text"
            Layout.fillWidth: true
            text: audioModel.unavailableText
            wrapMode: Text.Wrap
            color: player.color
        }
        ToolButton {
            objectName: "audio-retry"
            Layout.minimumWidth: 48
            Layout.minimumHeight: 48
            text: audioModel.retryText
            contentItem: IconTextContent { iconName: "refresh" }
            Material.foreground: player.color
            onClicked: audioModel.retry()
        }
    }

    ColumnLayout {
        id: playing
        anchors.left: parent.left
        anchors.right: parent.right
        visible: !audioModel.failed
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            spacing: 4
            ToolButton {
                id: mainButton
                objectName: "audio-button"
                Layout.preferredWidth: 48
                Layout.preferredHeight: 48
                enabled: audioModel.buttonEnabled
                readonly property int face: audioModel.button
                contentItem: Icon {
                    name: mainButton.face === AttachmentAudioButton.Replay ? "replay"
                        : mainButton.face === AttachmentAudioButton.Pause ? "pause"
                        : mainButton.face === AttachmentAudioButton.Play ? "play_arrow" : ""
                    size: 28
                    color: player.color
                }
                Material.foreground: player.color
                ToolTip.visible: hovered && audioModel.buttonLabel.length > 0
                ToolTip.text: audioModel.buttonLabel
                Accessible.name: audioModel.buttonLabel
                onClicked: audioModel.toggle()
                BusyIndicator {
                    objectName: "audio-busy"
                    anchors.centerIn: parent
                    width: 20
                    height: 20
                    visible: mainButton.face === AttachmentAudioButton.Busy
                    running: visible
                    Material.accent: player.color
                }
            }
            Slider {
                id: slider
                objectName: "audio-slider"
                Layout.fillWidth: true
                from: 0
                to: audioModel.sliderMaximum
                value: audioModel.sliderValue
                enabled: audioModel.sliderEnabled
                Material.accent: player.color
                Accessible.name: audioModel.sliderLabel
                Accessible.description: audioModel.sliderValueText
                onMoved: audioModel.drag(value)
                onPressedChanged: if (!pressed) audioModel.release(value)
                background: Rectangle {
                    x: slider.leftPadding
                    y: slider.topPadding + slider.availableHeight / 2 - height / 2
                    width: slider.availableWidth
                    height: 3
                    radius: 1.5
                    color: Qt.rgba(player.color.r, player.color.g, player.color.b, 0.2)
                    Rectangle {
                        width: slider.visualPosition * parent.width
                        height: parent.height
                        radius: 1.5
                        color: player.color
                    }
                }
            }
        }
        Label {
            objectName: "audio-time"
            Layout.leftMargin: 12
            // The time line reads left to right in every locale.
            text: "\u2066" + audioModel.timeText + "\u2069"
            textFormat: Text.PlainText
            font.pixelSize: 12
            color: player.color
            LayoutMirroring.enabled: false
        }
    }
}
