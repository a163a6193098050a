import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// One public post's voice clip: what fetching it reveals, and saving it as a file. Every decision
// is the page model's.
Page {
    id: page
    objectName: "publicVoicePreview"

    // The post, as the opener hands it over.
    property QtObject postHandle
    property alias model: previewModel
    readonly property var v: previewModel.view
    property var result
    readonly property bool windowActive: Window.active

    PublicVoicePreviewPageModel {
        id: previewModel
        objectName: "publicVoicePreviewModel"
    }

    Component.onCompleted: previewModel.begin(page.postHandle)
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
                objectName: "voice-preview-back"
                contentItem: Icon { name: "arrow_back"; directional: true }
                Accessible.name: Localization.texts.close
                onClicked: if (page.StackView.view) page.StackView.view.popPage()
            }
            Label {
                objectName: "voice-preview-title"
                Layout.fillWidth: true
                text: page.v.appTitle || ""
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
            width: Math.min(scroll.width - 32, 640)
            x: (scroll.width - width) / 2
            y: 16
            spacing: 16

            NicknameText {
                objectName: "voice-preview-author"
                Layout.fillWidth: true
                nickname: page.v.authorName || ""
                horizontalAlignment: Localization.rightToLeft ? Text.AlignRight : Text.AlignLeft
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(24 * Theme.textScale)
                color: Theme.textColor
            }
            Label {
                objectName: "voice-preview-hint"
                Layout.fillWidth: true
                text: page.v.hint || ""
                wrapMode: Text.Wrap
                color: Theme.textColor
            }
            ColumnLayout {
                objectName: "voice-preview-fetching"
                Layout.fillWidth: true
                visible: page.v.fetching === true
                ProgressBar {
                    Layout.fillWidth: true
                    indeterminate: true
                }
                Label {
                    objectName: "voice-preview-waiting"
                    Layout.fillWidth: true
                    text: page.v.waitingText || ""
                    color: Theme.colors.onSurfaceVariant
                }
            }
            Label {
                objectName: "voice-preview-saved"
                Layout.fillWidth: true
                visible: text.length > 0
                text: page.v.savedText || ""
                color: Theme.colors.primary
            }
            Label {
                objectName: "voice-preview-error"
                Layout.fillWidth: true
                visible: text.length > 0
                text: page.v.errorText || ""
                wrapMode: Text.Wrap
                color: Theme.colors.error
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                FilledButton {
                    objectName: "voice-preview-save"
                    iconName: "save"
                    text: (page.v.saveLabel || "")
                    enabled: page.v.saveEnabled === true
                    onClicked: previewModel.save()
                }
                Button {
                    objectName: "voice-preview-cancel"
                    visible: page.v.cancelShown === true
                    enabled: page.v.cancelEnabled === true
                    flat: true
                    text: page.v.cancelLabel || ""
                    onClicked: previewModel.cancel()
                }
            }
            Label {
                objectName: "voice-preview-privacy"
                Layout.fillWidth: true
                text: page.v.privacy || ""
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: Theme.colors.onSurfaceVariant
            }
        }
    }
}
