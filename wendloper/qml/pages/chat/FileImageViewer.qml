import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// A received or sent image across the whole window: an app bar and the image, centred and
// zoomable up to four times.
Popup {
    id: viewer
    objectName: "fileImageViewer"
    property url source
    property int decodeWidth: 2048
    property string title
    x: 0
    y: 0
    width: parent ? parent.width : 400
    height: parent ? parent.height : 600
    modal: true
    Overlay.modal: ModalScrim {}
    font.capitalization: Font.MixedCase
    padding: 0
    closePolicy: Popup.CloseOnEscape
    background: Rectangle { color: Theme.background }

    contentItem: ColumnLayout {
        spacing: 0
        ToolBar {
            Layout.fillWidth: true
            RowLayout {
                anchors.fill: parent
                ToolButton {
                    objectName: "viewer-back"
                    contentItem: Icon { name: "arrow_back"; directional: true }
                    Accessible.name: Localization.texts.close
                    implicitWidth: 48
                    implicitHeight: 48
                    onClicked: viewer.close()
                }
                Label {
                    Layout.fillWidth: true
                    text: viewer.title
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                }
            }
        }
        Flickable {
            id: flick
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentWidth: Math.max(width, fullImage.width * fullImage.scale)
            contentHeight: Math.max(height, fullImage.height * fullImage.scale)
            Image {
                id: fullImage
                objectName: "viewer-image"
                anchors.centerIn: parent
                width: flick.width
                height: flick.height
                asynchronous: true
                sourceSize.width: viewer.decodeWidth
                source: viewer.source
                fillMode: Image.PreserveAspectFit
            }
            PinchHandler {
                target: fullImage
                minimumScale: 1
                maximumScale: 4
            }
            Label {
                objectName: "viewer-unavailable"
                anchors.centerIn: parent
                visible: fullImage.status === Image.Error
                text: Localization.texts.attachmentUnavailable
                color: Theme.textColor
            }
        }
    }
}
