import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The recordings screen: the progress bar, the failure line with Retry, the empty and unreadable
// notes, one recording card (RecordingSummary) a recording with its Play, and Show more. Layout only: every decision is the
// model's.
Page {
    id: page
    objectName: "monitorRecordings"

    property alias model: recordingsModel
    readonly property var v: recordingsModel.view

    LayoutMirroring.enabled: Localization.rightToLeft
    LayoutMirroring.childrenInherit: true
    background: Rectangle { color: Theme.background }

    MonitorRecordingsPageModel {
        id: recordingsModel
        objectName: "monitorRecordingsModel"
        onPopRequested: {
            if (page.StackView.view)
                page.StackView.view.popPage()
        }
    }

    Component.onCompleted: recordingsModel.begin()
    Component.onDestruction: recordingsModel.dispose()
    StackView.onRemoved: recordingsModel.dispose()
    Keys.onBackPressed: function (event) {
        event.accepted = true
        recordingsModel.back()
    }
    Keys.onEscapePressed: function (event) {
        event.accepted = true
        recordingsModel.back()
    }

    header: ToolBar {
        Material.background: Theme.colors.surface
        Material.foreground: Theme.textColor
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 8
            anchors.rightMargin: 8
            ToolButton {
                objectName: "monitor-recordings-back"
                contentItem: Icon { name: "arrow_back"; directional: true }
                Accessible.name: Localization.texts.close
                onClicked: recordingsModel.back()
            }
            Label {
                objectName: "monitor-recordings-title"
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
                objectName: "monitor-recordings-progress"
                Layout.fillWidth: true
                indeterminate: true
                visible: page.v.progress === true
            }
            Label {
                objectName: "monitor-recordings-failure"
                Layout.fillWidth: true
                Layout.margins: 16
                visible: text.length > 0
                text: page.v.failure || ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.colors.error
            }
            Button {
                objectName: "monitor-recordings-retry"
                Layout.leftMargin: 16
                visible: (page.v.failure || "").length > 0 && page.v.leaveRetry !== true
                enabled: page.v.retryEnabled === true
                text: Localization.texts.retryAction
                onClicked: recordingsModel.retry()
            }
            Label {
                objectName: "monitor-recordings-empty"
                Layout.fillWidth: true
                Layout.margins: 16
                visible: text.length > 0
                text: page.v.emptyNote || ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.textColor
            }
            Label {
                objectName: "monitor-recordings-unreadable"
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                visible: text.length > 0
                text: page.v.unreadableNote || ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.colors.onSurfaceVariant
            }
            Repeater {
                objectName: "monitor-recordings-rows"
                model: recordingsModel.rows
                delegate: RecordingSummary {
                    required property var modelData
                    objectName: "monitor-recording-row"
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    summary: modelData.summary
                    Button {
                        objectName: "monitor-recording-play"
                        visible: modelData.play === true
                        enabled: modelData.playEnabled === true
                        flat: true
                        text: Localization.texts.playMediaAction
                        contentItem: IconTextContent { iconName: "play_arrow" }
                        Accessible.name: Localization.texts.playMediaAction
                        onClicked: recordingsModel.play(modelData.id)
                    }
                    Button {
                        objectName: "monitor-recording-delete"
                        id: rowDelete
                        visible: true
                        enabled: modelData.deleteEnabled === true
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
                            opacity: rowDelete.enabled ? (rowDelete.down ? 0.85 : 1.0) : 0.38
                        }
                        contentItem: IconTextContent { iconName: "delete"; color: Theme.colors.primary }
                        onClicked: recordingsModel.remove(modelData.id)
                    }
                }
            }
            Button {
                objectName: "monitor-recordings-more"
                Layout.alignment: Qt.AlignHCenter
                visible: page.v.showMore === true
                enabled: page.v.showMoreEnabled === true
                text: Localization.texts.babyMonitorMore
                onClicked: recordingsModel.showMore()
            }
            FilledButton {
                objectName: "monitor-recordings-leave-retry"
                Layout.alignment: Qt.AlignHCenter
                visible: page.v.leaveRetry === true
                text: Localization.texts.retryAction
                onClicked: recordingsModel.retry()
            }
        }
    }
}
