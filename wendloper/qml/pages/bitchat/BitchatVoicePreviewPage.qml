import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// One stored Bitchat voice clip, saved as a file for the user's own audio player. Every decision
// is the page model's.
Page {
    id: page
    objectName: "bitchatVoicePreview"

    property QtObject previewHandle
    property alias model: previewModel
    readonly property var v: previewModel.view
    readonly property int drawnGeneration: previewModel.generation
    property var result
    readonly property bool windowActive: Window.active

    BitchatVoicePreviewPageModel {
        id: previewModel
        objectName: "bitchatVoicePreviewModel"
    }

    Component.onCompleted: previewModel.begin(page.previewHandle)
    Component.onDestruction: previewModel.dispose()
    StackView.onActivated: previewModel.setRouteCurrent(true)
    StackView.onDeactivated: previewModel.setRouteCurrent(false)
    StackView.onRemoved: previewModel.dispose()
    onWindowActiveChanged: previewModel.focusChanged()

    background: Rectangle { color: Theme.background }

    header: ToolBar {
        Material.background: Theme.colors.surface
        Material.foreground: Theme.textColor
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 8
            anchors.rightMargin: 8
            ToolButton {
                objectName: "bitchat-voice-preview-back"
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
                objectName: "bitchat-voice-preview-title"
                Layout.fillWidth: true
                text: page.v.title || ""
                font.pixelSize: Math.round(24 * Theme.textScale)
                color: Theme.textColor
                Accessible.role: Accessible.Heading
            }
            NicknameText {
                objectName: "bitchat-voice-preview-nickname"
                Layout.fillWidth: true
                nickname: page.v.nickname || ""
                horizontalAlignment: Localization.rightToLeft ? Text.AlignRight : Text.AlignLeft
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.textColor
            }
            Label {
                objectName: "bitchat-voice-preview-duration"
                Layout.fillWidth: true
                // Mirrored with the layout: the isolated time has no direction of its own.
                horizontalAlignment: Text.AlignLeft
                visible: text.length > 0
                text: page.v.durationText || ""
                color: Theme.colors.onSurfaceVariant
            }
            Label {
                objectName: "bitchat-voice-preview-hint"
                Layout.fillWidth: true
                text: page.v.hint || ""
                wrapMode: Text.Wrap
                color: Theme.textColor
            }
            Label {
                objectName: "bitchat-voice-preview-saved"
                Layout.fillWidth: true
                visible: text.length > 0
                text: page.v.savedText || ""
                color: Theme.colors.primary
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            Label {
                objectName: "bitchat-voice-preview-error"
                Layout.fillWidth: true
                visible: text.length > 0
                text: page.v.errorText || ""
                wrapMode: Text.Wrap
                color: Theme.colors.error
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            ProgressBar {
                objectName: "bitchat-voice-preview-progress"
                Layout.fillWidth: true
                visible: page.v.progress === true
                indeterminate: true
                Accessible.name: page.v.title || ""
            }
            FilledButton {
                objectName: "bitchat-voice-playback"
                iconName: page.v.buttonIcon || ""
                text: page.v.buttonLabel || ""
                enabled: page.v.buttonEnabled === true
                onClicked: previewModel.press(page.drawnGeneration)
            }
        }
    }
}
