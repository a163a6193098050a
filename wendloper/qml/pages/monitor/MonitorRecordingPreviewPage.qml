import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The recording preview screen: the progress bar, the failure line with Retry, the picture or the
// wait for it, the play control, the slider with its time line, the recording's card, and Keep and
// Delete. Layout only: every decision is the model's.
Page {
    id: page
    objectName: "monitorRecordingPreview"

    property alias model: previewModel
    // As showMonitorRecordingPreview passes them.
    property var recording
    property string peerName
    readonly property var v: previewModel.view
    readonly property bool windowActive: Window.active

    LayoutMirroring.enabled: Localization.rightToLeft
    LayoutMirroring.childrenInherit: true
    background: Rectangle { color: Theme.background }

    MonitorRecordingPreviewPageModel {
        id: previewModel
        objectName: "monitorRecordingPreviewModel"
        onPopRequested: {
            if (page.StackView.view)
                page.StackView.view.popPage()
        }
    }

    // The window's focus itself is read by the model through the application's foreground gate.
    onWindowActiveChanged: previewModel.focusChanged()
    StackView.onActivated: previewModel.setForeground(true)
    StackView.onDeactivated: previewModel.setForeground(false)
    Component.onCompleted: if (page.recording !== undefined) previewModel.begin(page.recording, page.peerName)
    Component.onDestruction: previewModel.dispose()
    StackView.onRemoved: previewModel.dispose()
    Keys.onBackPressed: function (event) {
        event.accepted = true
        previewModel.back()
    }
    Keys.onEscapePressed: function (event) {
        event.accepted = true
        previewModel.back()
    }

    header: ToolBar {
        Material.background: Theme.colors.surface
        Material.foreground: Theme.textColor
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 8
            anchors.rightMargin: 8
            ToolButton {
                objectName: "monitor-preview-back"
                contentItem: Icon { name: "arrow_back"; directional: true }
                Accessible.name: Localization.texts.close
                onClicked: previewModel.back()
            }
            Label {
                Layout.fillWidth: true
                text: Localization.texts.babyMonitorRecordings
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: 20
            }
        }
    }

    // A Flickable as the monitor page has: a ScrollView sized by its content looped on the page's
    // implicit width.
    Flickable {
        id: scroll
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: scroll.width
            spacing: 12

            ProgressBar {
                objectName: "monitor-preview-progress"
                Layout.fillWidth: true
                indeterminate: true
                visible: page.v.progress === true
            }
            Label {
                objectName: "monitor-preview-failure"
                Layout.fillWidth: true
                Layout.margins: 16
                visible: text.length > 0
                text: page.v.failure || ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.colors.error
                Accessible.role: Accessible.AlertMessage
            }
            Button {
                objectName: "monitor-preview-retry"
                Layout.leftMargin: 16
                visible: page.v.retry === true
                flat: true
                text: Localization.texts.retryAction
                onClicked: previewModel.retry()
            }
            FilledButton {
                objectName: "monitor-preview-leave-retry"
                Layout.alignment: Qt.AlignHCenter
                visible: page.v.leaveRetry === true
                text: Localization.texts.retryAction
                onClicked: previewModel.retry()
            }
            ReceivedVideoView {
                objectName: "monitor-preview-image"
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Layout.preferredHeight: previewModel.aspectRatio > 0 ? width / previewModel.aspectRatio : 0
                visible: page.v.player === true && previewModel.textureId >= 0
                textureId: visible ? previewModel.textureId : -1
                Accessible.role: Accessible.Graphic
                Accessible.name: Localization.texts.babyMonitorVideo
            }
            Label {
                objectName: "monitor-preview-waiting"
                Layout.fillWidth: true
                Layout.leftMargin: 16
                visible: page.v.player === true && text.length > 0
                text: page.v.waiting || ""
                textFormat: Text.PlainText
                color: Theme.colors.onSurfaceVariant
                Accessible.role: Accessible.AlertMessage
            }
            RowLayout {
                objectName: "monitor-preview-player"
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                visible: page.v.player === true
                spacing: 8
                ToolButton {
                    objectName: "monitor-preview-toggle"
                    enabled: page.v.controlEnabled === true
                    contentItem: Icon { name: page.v.control === "replay" ? "refresh" : (page.v.control === "pause" ? "pause" : "play_arrow") }
                    ToolTip.text: page.v.controlLabel || ""
                    ToolTip.visible: hovered
                    Accessible.name: page.v.controlLabel || ""
                    onClicked: previewModel.toggle()
                }
                Slider {
                    objectName: "monitor-preview-slider"
                    Layout.fillWidth: true
                    from: 0
                    to: page.v.sliderMax || 1000
                    value: page.v.sliderValue || 0
                    enabled: page.v.sliderEnabled === true
                    Accessible.name: Localization.texts.playbackPositionLabel
                    onMoved: previewModel.drag(value)
                    onPressedChanged: if (!pressed) previewModel.release()
                }
                Label {
                    objectName: "monitor-preview-time"
                    text: page.v.timeLine || ""
                    textFormat: Text.PlainText
                    LayoutMirroring.enabled: false
                    color: Theme.colors.onSurfaceVariant
                }
            }
            RecordingSummary {
                objectName: "monitor-preview-summary"
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                visible: previewModel.summary.heading !== undefined
                summary: previewModel.summary
            }
            Flow {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                spacing: 8
                FilledButton {
                    objectName: "monitor-preview-keep"
                    visible: page.v.keep === true
                    enabled: page.v.buttonsEnabled === true
                    iconName: "check"
                    text: Localization.texts.babyMonitorKeep
                    Accessible.name: Localization.texts.babyMonitorKeep
                    onClicked: previewModel.keep()
                }
                Button {
                    objectName: "monitor-preview-delete"
                    id: previewDelete
                    visible: page.v.remove === true
                    enabled: page.v.buttonsEnabled === true
                    text: Localization.texts["delete"]
                    font.pixelSize: 14
                    Accessible.name: Localization.texts["delete"]
                    background: Rectangle {
                        implicitWidth: 96
                        implicitHeight: 40
                        radius: Theme.buttonRadius
                        color: "transparent"
                        border.width: 1
                        border.color: Theme.colors.outline
                        opacity: previewDelete.enabled ? (previewDelete.down ? 0.85 : 1.0) : 0.38
                    }
                    contentItem: IconTextContent { iconName: "delete"; color: Theme.colors.primary }
                    onClicked: previewModel.remove()
                }
            }
        }
    }
}
