import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// The body of a file message: a row with the kind icon, the name and the size, the preview of a
// file on this device, and the progress line. Every decision is the bubble model's.
Item {
    id: bubble
    objectName: "fileBubble"
    // The chat list's row of the message; its uniqueId names the message.
    property var row: ({})
    // Run when the row is tapped; none leaves the row untappable (the chat bubble gives none
    // while it is busy).
    property var openAction: null
    property alias model: fileModel
    readonly property color foreground: fileModel.outgoing ? Theme.palette.onSentBubble : Theme.colors.onSurface
    implicitWidth: 280
    implicitHeight: column.implicitHeight

    FileBubbleModel {
        id: fileModel
        objectName: "fileBubbleModel"
    }
    Component.onCompleted: if (bubble.row.uniqueId) fileModel.begin(bubble.row.uniqueId)

    ColumnLayout {
        id: column
        width: parent.width
        spacing: 0

        ItemDelegate {
            id: fileRow
            objectName: "file-row"
            focusPolicy: Qt.StrongFocus
            Accessible.name: fileModel.name
            Layout.fillWidth: true
            Layout.minimumHeight: 56
            enabled: fileModel.tappable && typeof bubble.openAction === "function"
            padding: 6
            background: Rectangle {
                radius: 12
                color: fileRow.down ? Qt.rgba(bubble.foreground.r, bubble.foreground.g, bubble.foreground.b, 0.12)
                                    : "transparent"
            }
            onClicked: bubble.openAction()
            contentItem: RowLayout {
                spacing: 10
                Rectangle {
                    objectName: "file-icon"
                    Layout.preferredWidth: 40
                    Layout.preferredHeight: 44
                    radius: 12
                    color: Qt.rgba(bubble.foreground.r, bubble.foreground.g, bubble.foreground.b, 0.09)
                    Accessible.ignored: true
                    Icon {
                        objectName: "file-icon-glyph"
                        anchors.centerIn: parent
                        property string kind: fileModel.icon
                        name: kind === "image" ? "image" : kind === "audio" ? "audio_file"
                              : kind === "video" ? "video_file" : kind === "pdf" ? "picture_as_pdf" : "description"
                        color: bubble.foreground
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        objectName: "file-name"
                        Layout.fillWidth: true
                        text: fileModel.name
                        textFormat: Text.PlainText
                        font.pixelSize: 14
                        font.weight: Font.DemiBold
                        maximumLineCount: 2
                        elide: Text.ElideRight
                        wrapMode: Text.Wrap
                        color: bubble.foreground
                        ToolTip.visible: nameHover.hovered
                        ToolTip.text: fileModel.name
                        HoverHandler { id: nameHover }
                    }
                    Label {
                        objectName: "file-size"
                        visible: fileModel.sizeLabel.length > 0
                        text: fileModel.sizeLabel
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        color: bubble.foreground
                    }
                }
            }
        }

        Item {
            visible: fileModel.preview === FilePreview.Image
            Layout.preferredHeight: 10
        }
        Item {
            objectName: "file-image-preview"
            visible: fileModel.preview === FilePreview.Image
            Layout.fillWidth: true
            Layout.preferredHeight: 180
            Accessible.role: Accessible.Button
            Accessible.name: Localization.texts.openFile
            Image {
                id: inlineImage
                objectName: "file-inline-image"
                anchors.fill: parent
                // Decoded at a fixed width on the image reader's thread, never at full size.
                asynchronous: true
                sourceSize.width: fileModel.inlineImageWidth
                source: fileModel.preview === FilePreview.Image ? fileModel.fileUrl : ""
                fillMode: Image.PreserveAspectCrop
                clip: true
            }
            Label {
                objectName: "file-image-unavailable"
                anchors.centerIn: parent
                visible: inlineImage.status === Image.Error
                text: Localization.texts.attachmentUnavailable
                color: bubble.foreground
            }
            TapHandler {
                enabled: inlineImage.status === Image.Ready
                onTapped: fileModel.openViewer(bubble)
            }
        }
        Label {
            objectName: "file-video-unavailable"
            visible: fileModel.preview === FilePreview.VideoUnavailable
            text: Localization.texts.attachmentUnavailable
            color: bubble.foreground
        }
        Loader {
            objectName: "file-audio-player"
            active: fileModel.preview === FilePreview.Audio
            visible: active
            Layout.fillWidth: true
            Layout.topMargin: 8
            // Built beside this bubble; loaded by name so that the bubble stands without it.
            source: active ? "AttachmentAudioPlayer.qml" : ""
            onLoaded: {
                item.filePath = fileModel.fileUrl
                item.color = bubble.foreground
            }
        }

        FileProgressIndicator {
            objectName: "fileProgress"
            Layout.fillWidth: true
            model: fileModel
            color: bubble.foreground
        }
    }
}
