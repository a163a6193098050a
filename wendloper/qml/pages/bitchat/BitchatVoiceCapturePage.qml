import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// Records, reviews and sends one Bitchat voice clip. Every decision is the page model's; the
// buttons hand it the foreground generation they were drawn in.
Page {
    id: page
    objectName: "bitchatVoiceCapture"

    // The opener's handle (nickname, room or private, the controller's factory).
    property QtObject captureHandle
    property alias model: captureModel
    readonly property var v: captureModel.view
    readonly property int drawnGeneration: captureModel.generation
    property var result: false
    readonly property bool windowActive: Window.active

    BitchatVoiceCapturePageModel {
        id: captureModel
        objectName: "bitchatVoiceCaptureModel"
        onCloseRequested: {
            page.result = true
            if (page.StackView.view)
                page.StackView.view.popPage()
        }
    }

    Component.onCompleted: captureModel.begin(page.captureHandle)
    Component.onDestruction: captureModel.dispose()
    StackView.onActivated: captureModel.setRouteCurrent(true)
    StackView.onDeactivated: captureModel.setRouteCurrent(false)
    StackView.onRemoved: captureModel.dispose()
    onWindowActiveChanged: captureModel.focusChanged()

    background: Rectangle { color: Theme.background }

    header: ToolBar {
        Material.background: Theme.colors.surface
        Material.foreground: Theme.textColor
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 8
            anchors.rightMargin: 8
            ToolButton {
                objectName: "bitchat-voice-back"
                contentItem: Icon { name: "arrow_back"; directional: true }
                Accessible.name: Localization.texts.close
                onClicked: if (page.StackView.view) page.StackView.view.popPage()
            }
            Item { Layout.fillWidth: true }
        }
    }

    BusyIndicator {
        objectName: "bitchat-voice-loading"
        anchors.centerIn: parent
        visible: page.v.loading === true
        running: visible
    }

    Flickable {
        id: scroll
        anchors.fill: parent
        visible: page.v.loading !== true
        contentWidth: width
        contentHeight: content.implicitHeight + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: content
            width: Math.min(scroll.width - 32, 640)
            x: (scroll.width - width) / 2
            y: 16
            spacing: 16

            Label {
                objectName: "bitchat-voice-title"
                Layout.fillWidth: true
                text: page.v.title || ""
                font.pixelSize: Math.round(24 * Theme.textScale)
                color: Theme.textColor
                Accessible.role: Accessible.Heading
            }
            NicknameText {
                objectName: "bitchat-voice-nickname"
                Layout.fillWidth: true
                nickname: page.v.nickname || ""
                horizontalAlignment: Localization.rightToLeft ? Text.AlignRight : Text.AlignLeft
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.textColor
            }
            Label {
                objectName: "bitchat-voice-area"
                Layout.fillWidth: true
                visible: text.length > 0
                text: page.v.areaNotice || ""
                wrapMode: Text.Wrap
                color: Theme.colors.onSurfaceVariant
            }
            Label {
                objectName: "bitchat-voice-status"
                Layout.fillWidth: true
                text: page.v.status || ""
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(18 * Theme.textScale)
                color: Theme.textColor
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Label {
                objectName: "bitchat-voice-time"
                Layout.fillWidth: true
                // Mirrored with the layout: the isolated time has no direction of its own.
                horizontalAlignment: Text.AlignLeft
                visible: text.length > 0
                text: page.v.timeText || ""
                color: Theme.colors.onSurfaceVariant
            }
            ProgressBar {
                objectName: "bitchat-voice-progress"
                Layout.fillWidth: true
                visible: page.v.progress === true
                indeterminate: true
                Accessible.name: page.v.progressLabel || ""
            }
            Label {
                objectName: "bitchat-voice-problem"
                Layout.fillWidth: true
                visible: text.length > 0
                text: page.v.problem || ""
                wrapMode: Text.Wrap
                color: Theme.colors.error
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                FilledButton {
                    objectName: "bitchat-voice-primary"
                    iconName: page.v.primaryIcon || ""
                    text: page.v.primaryLabel || ""
                    enabled: page.v.primaryEnabled === true
                    onClicked: captureModel.primary(page.drawnGeneration)
                }
                Button {
                    objectName: "bitchat-voice-secondary"
                    visible: page.v.secondaryShown === true
                    enabled: page.v.secondaryEnabled === true
                    flat: true
                    text: page.v.secondaryLabel || ""
                    onClicked: captureModel.secondary(page.drawnGeneration)
                }
            }
        }
    }
}
