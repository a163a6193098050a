import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// The recordings screen: the progress bar, the failure line with Retry, the empty and unreadable
// notes, one card a recording with its Play, and Show more. Layout only: every decision is the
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
    }

    header: ToolBar {
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 8
            anchors.rightMargin: 8
            ToolButton {
                objectName: "monitor-recordings-back"
                text: page.LayoutMirroring.enabled ? "\u2192" : "\u2190"
                Accessible.name: Localization.texts.close
                onClicked: if (page.StackView.view) page.StackView.view.popPage()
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

    ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth

        ColumnLayout {
            width: parent.width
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
                visible: (page.v.failure || "").length > 0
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
                delegate: Pane {
                    id: card
                    required property var modelData
                    objectName: "monitor-recording-row"
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    padding: 16
                    background: Rectangle {
                        radius: Theme.cardRadius
                        color: Theme.colors.surfaceContainerHighest
                    }
                    ColumnLayout {
                        width: parent.width
                        spacing: 6
                        // Without a peer name the heading is the recording's date.
                        Label {
                            objectName: "monitor-recording-heading"
                            Layout.fillWidth: true
                            text: card.modelData.summary.heading || ""
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            font.pixelSize: Math.round(22 * Theme.textScale)
                            color: Theme.textColor
                        }
                        Flow {
                            Layout.fillWidth: true
                            spacing: 12
                            Repeater {
                                model: card.modelData.summary.facts || []
                                delegate: Label {
                                    required property var modelData
                                    required property int index
                                    text: modelData
                                    textFormat: Text.PlainText
                                    LayoutMirroring.enabled: index === card.modelData.summary.durationFact
                                                             ? false : Localization.rightToLeft
                                    color: Theme.colors.onSurfaceVariant
                                }
                            }
                        }
                        Button {
                            objectName: "monitor-recording-play"
                            visible: card.modelData.play === true
                            enabled: card.modelData.playEnabled === true
                            text: Localization.texts.playMediaAction
                            onClicked: recordingsModel.play(card.modelData.id)
                        }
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
        }
    }
}
