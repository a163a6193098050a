import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// One Bitchat photo: shown on request, saved, or chosen and sent. Every decision is the page
// model's; the photo is drawn only while the model hands its bytes over.
Page {
    id: page
    objectName: "bitchatImage"

    property QtObject imageHandle
    property alias model: imageModel
    readonly property var v: imageModel.view
    readonly property int drawnGeneration: imageModel.generation
    property var result: false
    readonly property bool windowActive: Window.active

    BitchatImagePageModel {
        id: imageModel
        objectName: "bitchatImageModel"
        onCloseRequested: {
            page.result = true
            if (page.StackView.view)
                page.StackView.view.popPage()
        }
    }

    Component.onCompleted: imageModel.begin(page.imageHandle)
    Component.onDestruction: imageModel.dispose()
    // In the foreground only once the entrance animation has ended.
    StackView.onActivating: imageModel.setRouteState(true, false)
    StackView.onActivated: imageModel.setRouteState(true, true)
    StackView.onDeactivating: imageModel.setRouteState(false, false)
    StackView.onDeactivated: imageModel.setRouteState(false, false)
    StackView.onRemoved: imageModel.dispose()
    onWindowActiveChanged: imageModel.focusChanged()
    // The photo view hands itself over once it has drawn a photo.
    readonly property bool photoDrawn: photoView.visible && photoView.decoded
    onPhotoDrawnChanged: if (photoDrawn) imageModel.photoDrawn(photoView, scroll)

    background: Rectangle { color: Theme.background }

    header: ToolBar {
        Material.background: Theme.colors.surface
        Material.foreground: Theme.textColor
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 8
            anchors.rightMargin: 8
            ToolButton {
                objectName: "bitchat-image-back"
                contentItem: Icon { name: "arrow_back"; directional: true }
                Accessible.name: Localization.texts.close
                onClicked: if (page.StackView.view) page.StackView.view.popPage()
            }
            Item { Layout.fillWidth: true }
        }
    }

    BusyIndicator {
        anchors.centerIn: parent
        visible: page.v.loading === true
        running: visible
    }

    Flickable {
        id: scroll
        objectName: "bitchat-image-body"
        anchors.fill: parent
        visible: page.v.loading !== true
        contentWidth: width
        contentHeight: content.implicitHeight + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        onContentYChanged: imageModel.scheduleRead()
        onContentXChanged: imageModel.scheduleRead()
        onWidthChanged: imageModel.scheduleRead()
        onHeightChanged: imageModel.scheduleRead()
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: content
            width: Math.min(scroll.width - 32, 640)
            x: (scroll.width - width) / 2
            y: 16
            spacing: 16
            onXChanged: imageModel.scheduleRead()

            Label {
                objectName: "bitchat-image-title"
                Layout.fillWidth: true
                text: page.v.title || ""
                font.pixelSize: Math.round(24 * Theme.textScale)
                color: Theme.textColor
                Accessible.role: Accessible.Heading
            }
            NicknameText {
                objectName: "bitchat-image-nickname"
                Layout.fillWidth: true
                nickname: page.v.nickname || ""
                horizontalAlignment: Localization.rightToLeft ? Text.AlignRight : Text.AlignLeft
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.textColor
            }
            SocialProfilePhoto {
                id: photoView
                objectName: "bitchat-image-photo"
                visible: page.v.photoShown === true
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: Math.min(448, content.width)
                Layout.preferredHeight: Math.min(448, content.width)
                bytes: imageModel.photoBytes
                // The column may place the photo frames after it decoded.
                onXChanged: imageModel.scheduleRead()
                onYChanged: imageModel.scheduleRead()
                onWidthChanged: imageModel.scheduleRead()
                onHeightChanged: imageModel.scheduleRead()
                Accessible.role: Accessible.Graphic
                Accessible.name: page.v.title || ""
            }
            Label {
                objectName: "bitchat-image-notice"
                Layout.fillWidth: true
                visible: text.length > 0
                text: page.v.publicNotice || ""
                wrapMode: Text.Wrap
                color: Theme.colors.onSurfaceVariant
            }
            Label {
                objectName: "bitchat-image-problem"
                Layout.fillWidth: true
                visible: text.length > 0
                text: page.v.problem || ""
                wrapMode: Text.Wrap
                color: Theme.colors.error
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            Label {
                objectName: "bitchat-image-saved"
                Layout.fillWidth: true
                visible: text.length > 0
                text: page.v.savedText || ""
                color: Theme.colors.primary
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            ProgressBar {
                objectName: "bitchat-image-progress"
                Layout.fillWidth: true
                visible: page.v.progress === true
                indeterminate: true
                Accessible.name: page.v.title || ""
            }
            FilledButton {
                objectName: page.v.button === "send" ? "bitchat-image-send"
                          : page.v.button === "save" ? "bitchat-image-save" : "bitchat-image-reveal"
                text: page.v.buttonLabel || ""
                enabled: page.v.buttonEnabled === true
                onClicked: imageModel.press(page.drawnGeneration)
            }
        }
    }
}
