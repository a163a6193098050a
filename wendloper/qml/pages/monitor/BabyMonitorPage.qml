import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The baby monitor page: the contact's name, the page's errors, the view the model chooses (role
// choice, invitation entry, pairing, calibration, live, ended), the warning line and the stop bar.
// The route pops only once the model has closed the session. Layout only: every decision is the
// model's.
Page {
    id: page
    objectName: "babyMonitor"

    property string peerId
    property string peerName
    property alias model: monitorModel
    readonly property var v: monitorModel.view
    property var result
    readonly property bool windowActive: Window.active
    // The dimmed screen of a monitor that sends pictures.
    readonly property bool dark: monitorModel.dimScreen
    readonly property color ink: dark ? "#E6E1E5" : Theme.textColor
    readonly property color softInk: dark ? "#CAC4D0" : Theme.colors.onSurfaceVariant

    Material.theme: dark ? Material.Dark : Material.Light
    LayoutMirroring.enabled: Localization.rightToLeft
    LayoutMirroring.childrenInherit: true

    BabyMonitorPageModel {
        id: monitorModel
        objectName: "babyMonitorModel"
        onPopRequested: {
            if (page.StackView.view)
                page.StackView.view.popPage()
        }
        onScrollToTop: scroll.contentY = 0
    }

    Component.onCompleted: monitorModel.begin(page.peerId, page.peerName)
    Component.onDestruction: monitorModel.dispose()
    StackView.onActivated: monitorModel.setRouteCurrent(true)
    StackView.onDeactivated: monitorModel.setRouteCurrent(false)
    StackView.onRemoved: monitorModel.dispose()
    onWindowActiveChanged: monitorModel.focusChanged()
    Keys.onBackPressed: function (event) {
        event.accepted = true
        monitorModel.back()
    }
    Keys.onEscapePressed: function (event) {
        event.accepted = true
        monitorModel.back()
    }

    background: Rectangle { color: page.dark ? "#141218" : Theme.background }

    header: ToolBar {
        Material.background: page.dark ? "#211F26" : Theme.colors.surface
        Material.foreground: page.ink
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 8
            anchors.rightMargin: 8
            ToolButton {
                objectName: "baby-monitor-back"
                contentItem: Icon { name: "arrow_back"; directional: true }
                Accessible.name: Localization.texts.close
                onClicked: monitorModel.back()
            }
            Label {
                objectName: "baby-monitor-title"
                Layout.fillWidth: true
                text: Localization.texts.babyMonitorTitle
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: 20
                color: page.ink
                Accessible.role: Accessible.Heading
            }
        }
    }

    // The status card: an icon and a line that wraps.
    component StatusCard: Pane {
        id: card
        property string icon
        property string text
        property bool live: false
        Layout.fillWidth: true
        padding: 16
        background: Rectangle {
            radius: Theme.cardRadius
            color: page.dark ? "#2B2930" : Theme.colors.surfaceContainerHighest
        }
        Accessible.role: card.live ? Accessible.AlertMessage : Accessible.StaticText
        Accessible.name: card.text
        RowLayout {
            width: parent.width
            spacing: 12
            Icon {
                name: ({ sensor: "sensors", ear: "hearing", mic: "mic", camera: "photo_camera",
                         speaker: "volume_up", stopped: "stop", wave: "graphic_eq" })[card.icon] || ""
                font.pixelSize: 22
                Accessible.ignored: true
            }
            Label {
                Layout.fillWidth: true
                text: card.text
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(16 * Theme.textScale)
                font.weight: Font.DemiBold
                color: page.ink
            }
        }
    }

    // An outlined button of the recording block.
    component OutlinedAction: Button {
        id: outlined
        background: Rectangle {
            implicitWidth: 96
            implicitHeight: 40
            radius: Theme.buttonRadius
            color: "transparent"
            border.width: 1
            border.color: Theme.colors.outline
            opacity: outlined.enabled ? (outlined.down ? 0.85 : 1.0) : 0.38
        }
        contentItem: Label {
            text: outlined.text
            font.pixelSize: 14
            color: Theme.colors.primary
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
    }

    Flickable {
        id: scroll
        objectName: "baby-monitor-body"
        anchors.fill: parent
        contentWidth: width
        contentHeight: body.implicitHeight + 48
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: body
            width: Math.min(scroll.width - 48, 560)
            x: (scroll.width - width) / 2
            y: 24
            spacing: 16

            NicknameText {
                objectName: "baby-monitor-peer"
                Layout.fillWidth: true
                nickname: page.peerName
                // On a right-to-left page the heading keeps to the page's side, whatever script
                // the name begins with.
                horizontalAlignment: Localization.rightToLeft || rightToLeft ? Text.AlignRight : Text.AlignLeft
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(28 * Theme.textScale)
                color: page.ink
            }
            Label {
                objectName: "baby-monitor-error"
                Layout.fillWidth: true
                visible: text.length > 0
                text: page.v.pageErrorText || ""
                wrapMode: Text.Wrap
                color: Theme.colors.error
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            Label {
                objectName: "baby-monitor-alarm-error"
                Layout.fillWidth: true
                visible: text.length > 0
                text: page.v.alarmErrorText || ""
                wrapMode: Text.Wrap
                color: Theme.colors.error
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            Button {
                objectName: "baby-monitor-settings"
                visible: page.v.settingsShown === true
                enabled: page.v.settingsEnabled === true
                flat: true
                text: Localization.texts.settings
                onClicked: monitorModel.openNotificationSettings()
            }
            ProgressBar {
                objectName: "baby-monitor-progress"
                Layout.fillWidth: true
                visible: page.v.progressShown === true
                indeterminate: true
            }

            // Role choice.
            ColumnLayout {
                objectName: "baby-monitor-role-choice"
                Layout.fillWidth: true
                visible: page.v.mainView === "roleChoice"
                spacing: 12
                FilledButton {
                    objectName: "baby-monitor-monitor-here"
                    Layout.fillWidth: true
                    iconName: "sensors"
                    text: Localization.texts.babyMonitorHere
                    Accessible.name: Localization.texts.babyMonitorHere
                    enabled: page.v.actionsEnabled === true
                    onClicked: monitorModel.chooseMonitor()
                }
                Button {
                    objectName: "baby-monitor-listen-here"
                    Layout.fillWidth: true
                    flat: false
                    text: Localization.texts.babyMonitorListen
                    contentItem: IconTextContent { iconName: "hearing" }
                    Accessible.name: Localization.texts.babyMonitorListen
                    enabled: page.v.actionsEnabled === true
                    onClicked: monitorModel.chooseListener()
                }
            }

            // Invitation entry.
            ColumnLayout {
                objectName: "baby-monitor-entry"
                Layout.fillWidth: true
                visible: page.v.mainView === "invitationEntry"
                spacing: 12
                Label {
                    Layout.fillWidth: true
                    text: Localization.texts.babyMonitorScanCode
                    wrapMode: Text.Wrap
                    color: page.ink
                }
                TextField {
                    id: invitationField
                    objectName: "baby-monitor-invitation"
                    Layout.fillWidth: true
                    placeholderText: Localization.texts.babyMonitorInvitation
                    Accessible.name: Localization.texts.babyMonitorInvitation
                    enabled: page.v.actionsEnabled === true
                    maximumLength: 65536
                    text: monitorModel.invitationText
                    onTextEdited: monitorModel.invitationText = text
                    inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                    // An address: always left to right, never markup.
                    LayoutMirroring.enabled: false
                    horizontalAlignment: TextInput.AlignLeft
                    EnterKey.type: Qt.EnterKeyDone
                    onAccepted: {
                        focus = false
                        monitorModel.join()
                    }
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: 8
                    Button {
                        objectName: "baby-monitor-camera"
                        text: Localization.texts.cameraAction
                        contentItem: IconTextContent { iconName: "tag" }
                        Accessible.name: Localization.texts.cameraAction
                        enabled: page.v.actionsEnabled === true
                        onClicked: monitorModel.readImage(true)
                    }
                    Button {
                        objectName: "baby-monitor-gallery"
                        text: Localization.texts.galleryAction
                        contentItem: IconTextContent { iconName: "image" }
                        Accessible.name: Localization.texts.galleryAction
                        enabled: page.v.actionsEnabled === true
                        onClicked: monitorModel.readImage(false)
                    }
                }
                FilledButton {
                    objectName: "baby-monitor-join"
                    Layout.fillWidth: true
                    text: Localization.texts.babyMonitorListen
                    enabled: page.v.actionsEnabled === true
                    onClicked: {
                        invitationField.focus = false
                        monitorModel.join()
                    }
                }
            }

            // Pairing.
            ColumnLayout {
                objectName: "baby-monitor-pairing"
                Layout.fillWidth: true
                visible: page.v.mainView === "pairing"
                spacing: 12
                Label {
                    Layout.fillWidth: true
                    visible: page.v.codeShown === true
                    text: Localization.texts.babyMonitorShowCode
                    wrapMode: Text.Wrap
                    color: page.ink
                }
                Item {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 256
                    visible: page.v.codeShown === true
                    Rectangle {
                        anchors.centerIn: parent
                        width: 256
                        height: 256
                        color: "white"
                        PortableQrView {
                            objectName: "baby-monitor-qr"
                            anchors.fill: parent
                            text: page.v.invitationUri || ""
                            label: Localization.texts.babyMonitorInvitation
                        }
                    }
                }
                TextEdit {
                    objectName: "baby-monitor-uri"
                    Layout.fillWidth: true
                    visible: page.v.codeShown === true
                    text: page.v.invitationUri || ""
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    selectByKeyboard: true
                    wrapMode: TextEdit.WrapAnywhere
                    LayoutMirroring.enabled: false
                    horizontalAlignment: TextEdit.AlignLeft
                    color: page.ink
                    font.family: "monospace"
                    Accessible.role: Accessible.EditableText
                    Accessible.name: Localization.texts.babyMonitorInvitation
                }
                Switch {
                    objectName: "baby-monitor-video-switch"
                    Layout.fillWidth: true
                    visible: page.v.videoRowShown === true
                    checked: page.v.videoValue === true
                    enabled: page.v.videoEnabled === true
                    text: Localization.texts.babyMonitorVideo
                    font.pixelSize: 16
                    font.weight: Font.DemiBold
                    onToggled: monitorModel.chooseVideo(checked)
                }
                Label {
                    objectName: "baby-monitor-video-subtitle"
                    Layout.fillWidth: true
                    visible: page.v.videoRowShown === true && text.length > 0
                    text: page.v.videoSubtitle || ""
                    wrapMode: Text.Wrap
                    color: page.softInk
                }
                FilledButton {
                    objectName: "baby-monitor-start"
                    Layout.fillWidth: true
                    visible: page.v.pairingAction === "start"
                    enabled: page.v.actionsEnabled === true
                    text: Localization.texts.babyMonitorStart
                    onClicked: monitorModel.start()
                }
                FilledButton {
                    objectName: "baby-monitor-listen-again"
                    Layout.fillWidth: true
                    visible: page.v.pairingAction === "listen"
                    enabled: page.v.actionsEnabled === true
                    text: Localization.texts.babyMonitorListen
                    onClicked: monitorModel.retryListening()
                }
                Label {
                    objectName: "baby-monitor-waiting"
                    Layout.fillWidth: true
                    visible: page.v.pairingAction === "waiting"
                    text: Localization.texts.pairingWaiting
                    wrapMode: Text.Wrap
                    color: page.softInk
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: text
                }
            }

            // Calibration.
            ColumnLayout {
                objectName: "baby-monitor-calibration"
                Layout.fillWidth: true
                visible: page.v.mainView === "calibration"
                spacing: 12
                StatusCard {
                    icon: "mic"
                    text: Localization.texts.babyMonitorMicrophone
                }
                Label {
                    Layout.fillWidth: true
                    text: Localization.texts.babyMonitorQuiet
                    wrapMode: Text.Wrap
                    color: page.ink
                }
                FilledButton {
                    objectName: "baby-monitor-confirm-calibration"
                    Layout.fillWidth: true
                    enabled: page.v.confirmEnabled === true
                    text: Localization.texts.confirm
                    onClicked: monitorModel.confirmCalibration()
                }
                Button {
                    objectName: "baby-monitor-recalibrate"
                    Layout.fillWidth: true
                    text: Localization.texts.babyMonitorCalibrate
                    onClicked: monitorModel.recalibrate()
                }
            }

            // Live.
            ColumnLayout {
                objectName: "baby-monitor-live"
                Layout.fillWidth: true
                visible: page.v.mainView === "live"
                spacing: 12
                Pane {
                    objectName: "baby-monitor-video-panel"
                    Layout.fillWidth: true
                    visible: page.v.videoPanelShown === true
                    padding: 12
                    background: Rectangle {
                        radius: Theme.cardRadius
                        color: page.dark ? "#2B2930" : Theme.colors.surfaceContainerHighest
                    }
                    ColumnLayout {
                        width: parent.width
                        spacing: 8
                        ReceivedVideoView {
                            objectName: "baby-monitor-video-image"
                            Layout.fillWidth: true
                            Layout.preferredHeight: width * 3 / 4
                            visible: page.v.imageShown === true
                            textureId: monitorModel.videoTextureId
                            Accessible.role: Accessible.Graphic
                            Accessible.name: Localization.texts.babyMonitorVideo
                        }
                        Label {
                            objectName: "baby-monitor-video-status"
                            Layout.fillWidth: true
                            visible: text.length > 0
                            text: page.v.panelText || ""
                            wrapMode: Text.Wrap
                            font.pixelSize: Math.round(16 * Theme.textScale)
                            font.weight: Font.DemiBold
                            color: page.ink
                            Accessible.role: Accessible.AlertMessage
                            Accessible.name: text
                        }
                        Button {
                            objectName: "baby-monitor-video-toggle"
                            Layout.alignment: Qt.AlignLeft
                            visible: page.v.panelButtonShown === true
                            enabled: page.v.panelButtonEnabled === true
                            text: page.v.panelButtonLabel || ""
                            contentItem: IconTextContent { iconName: page.v.panelButtonIcon === "refresh" ? "refresh" : "videocam" }
                            Accessible.name: page.v.panelButtonLabel || ""
                            onClicked: monitorModel.toggleVideo()
                        }
                        Label {
                            objectName: "baby-monitor-video-pending"
                            Layout.fillWidth: true
                            visible: text.length > 0
                            text: page.v.panelPendingText || ""
                            wrapMode: Text.Wrap
                            color: page.softInk
                            Accessible.role: Accessible.AlertMessage
                            Accessible.name: text
                        }
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    visible: page.v.alarmShown === true
                    StatusCard {
                        objectName: "baby-monitor-alarm"
                        icon: "speaker"
                        live: true
                        text: Localization.texts.babyMonitorDetected
                    }
                    Button {
                        objectName: "baby-monitor-acknowledge"
                        flat: true
                        text: Localization.texts.confirm
                        onClicked: monitorModel.acknowledgeNoise()
                    }
                }
                Label {
                    objectName: "baby-monitor-battery"
                    Layout.fillWidth: true
                    visible: text.length > 0
                    text: page.v.batteryText || ""
                    color: page.ink
                }
                StatusCard {
                    objectName: "baby-monitor-live-status"
                    icon: page.v.liveIcon || ""
                    text: page.v.liveText || ""
                }
                Label {
                    objectName: "baby-monitor-live-audio"
                    Layout.fillWidth: true
                    Layout.topMargin: 4
                    Layout.bottomMargin: 4
                    visible: page.v.liveAudioShown === true
                    text: Localization.texts.babyMonitorAudio
                    font.pixelSize: Math.round(16 * Theme.textScale)
                    color: page.ink
                }
                Switch {
                    objectName: "baby-monitor-dim"
                    Layout.fillWidth: true
                    visible: page.v.dimShown === true
                    checked: monitorModel.dimScreen
                    text: Localization.texts.babyMonitorDimScreen
                    font.pixelSize: 16
                    font.weight: Font.DemiBold
                    onToggled: monitorModel.setDimScreen(checked)
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.topMargin: 8
                    visible: page.v.thresholdShown === true
                    spacing: 8
                    Label {
                        Layout.fillWidth: true
                        text: Localization.texts.babyMonitorThreshold
                        color: page.ink
                    }
                    Slider {
                        objectName: "baby-monitor-threshold"
                        Layout.fillWidth: true
                        from: page.v.thresholdFrom || 0
                        to: 1.0
                        value: page.v.thresholdValue || 0
                        Accessible.name: Localization.texts.babyMonitorThreshold
                        Accessible.description: page.v.thresholdSpoken || ""
                        onMoved: monitorModel.setThreshold(value)
                    }
                    ProgressBar {
                        objectName: "baby-monitor-level"
                        Layout.fillWidth: true
                        from: 0
                        to: 1
                        value: page.v.level || 0
                        Accessible.name: Localization.texts.babyMonitorDetected
                    }
                }
            }

            // Ended.
            ColumnLayout {
                objectName: "baby-monitor-ended"
                Layout.fillWidth: true
                visible: page.v.mainView === "ended"
                spacing: 12
                Label {
                    objectName: "baby-monitor-ended-error"
                    Layout.fillWidth: true
                    visible: text.length > 0
                    text: page.v.endedErrorText || ""
                    wrapMode: Text.Wrap
                    color: Theme.colors.error
                }
                StatusCard {
                    objectName: "baby-monitor-ended-status"
                    live: true
                    icon: page.v.endedIcon || ""
                    text: page.v.endedText || ""
                }
            }

            // The recording block.
            ColumnLayout {
                id: recordBlock
                objectName: "baby-monitor-record"
                readonly property var r: page.v.record || ({})
                Layout.fillWidth: true
                visible: r.shown === true
                spacing: 12
                StatusCard {
                    objectName: "baby-monitor-record-indicated"
                    visible: recordBlock.r.indicated === true
                    live: true
                    icon: "wave"
                    text: Localization.texts.babyMonitorRecording
                }
                Label {
                    objectName: "baby-monitor-record-status"
                    Layout.fillWidth: true
                    visible: text.length > 0
                    text: recordBlock.r.statusText || ""
                    wrapMode: Text.Wrap
                    font.pixelSize: Math.round(16 * Theme.textScale)
                    font.weight: Font.DemiBold
                    color: page.ink
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: text
                }
                Label {
                    objectName: "baby-monitor-record-elapsed"
                    visible: text.length > 0
                    text: recordBlock.r.elapsedText || ""
                    textFormat: Text.PlainText
                    // A time: always left to right.
                    LayoutMirroring.enabled: false
                    font.pixelSize: Math.round(22 * Theme.textScale)
                    color: page.ink
                }
                ProgressBar {
                    objectName: "baby-monitor-record-progress"
                    Layout.fillWidth: true
                    visible: recordBlock.r.progressShown === true
                    indeterminate: true
                }
                OutlinedAction {
                    objectName: "baby-monitor-record-stop"
                    visible: recordBlock.r.stopShown === true
                    enabled: recordBlock.r.stopEnabled === true
                    text: Localization.texts.stopRecordingAction
                    contentItem: IconTextContent { iconName: "stop"; color: Theme.colors.primary }
                    Accessible.name: Localization.texts.stopRecordingAction
                    onClicked: monitorModel.finishRecording()
                }
                Label {
                    objectName: "baby-monitor-record-failure"
                    Layout.fillWidth: true
                    visible: text.length > 0
                    text: recordBlock.r.failureText || ""
                    wrapMode: Text.Wrap
                    color: Theme.colors.error
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: text
                }
                Flow {
                    Layout.fillWidth: true
                    visible: recordBlock.r.failureActionsShown === true
                    spacing: 8
                    FilledButton {
                        objectName: "baby-monitor-record-keep-interrupted"
                        visible: recordBlock.r.keepInterruptedShown === true
                        enabled: recordBlock.r.actionsEnabled === true
                        iconName: "check"
                        text: Localization.texts.babyMonitorKeep
                        Accessible.name: Localization.texts.babyMonitorKeep
                        onClicked: monitorModel.keepInterruptedRecording()
                    }
                    Button {
                        objectName: "baby-monitor-record-retry"
                        flat: true
                        enabled: recordBlock.r.actionsEnabled === true
                        text: Localization.texts.retryAction
                        onClicked: monitorModel.finishRecording()
                    }
                    OutlinedAction {
                        objectName: "baby-monitor-record-discard-interrupted"
                        enabled: recordBlock.r.actionsEnabled === true
                        text: Localization.texts["delete"]
                        contentItem: IconTextContent { iconName: "delete"; color: Theme.colors.primary }
                        Accessible.name: Localization.texts["delete"]
                        onClicked: monitorModel.discardRecording()
                    }
                }
                Label {
                    objectName: "baby-monitor-record-limit"
                    Layout.fillWidth: true
                    visible: recordBlock.r.completedShown === true && text.length > 0
                    text: recordBlock.r.limitText || ""
                    wrapMode: Text.Wrap
                    color: page.ink
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: text
                }
                RecordingSummary {
                    objectName: "baby-monitor-record-summary"
                    Layout.fillWidth: true
                    visible: recordBlock.r.completedShown === true
                    summary: recordBlock.r.summary || ({})
                    FilledButton {
                        objectName: "baby-monitor-record-keep"
                        visible: recordBlock.r.keepShown === true
                        enabled: recordBlock.r.actionsEnabled === true
                        iconName: "check"
                        text: Localization.texts.babyMonitorKeep
                        Accessible.name: Localization.texts.babyMonitorKeep
                        onClicked: monitorModel.keepRecording()
                    }
                    Button {
                        objectName: "baby-monitor-record-play"
                        flat: true
                        enabled: recordBlock.r.actionsEnabled === true
                        text: Localization.texts.playMediaAction
                        contentItem: IconTextContent { iconName: "play_arrow" }
                        Accessible.name: Localization.texts.playMediaAction
                        onClicked: monitorModel.previewCompleted()
                    }
                    OutlinedAction {
                        objectName: "baby-monitor-record-delete"
                        enabled: recordBlock.r.actionsEnabled === true
                        text: Localization.texts["delete"]
                        contentItem: IconTextContent { iconName: "delete"; color: Theme.colors.primary }
                        Accessible.name: Localization.texts["delete"]
                        onClicked: monitorModel.discardRecording()
                    }
                }
                OutlinedAction {
                    objectName: "baby-monitor-record-sound"
                    Layout.fillWidth: true
                    visible: recordBlock.r.recordSoundShown === true
                    enabled: recordBlock.r.startEnabled === true
                    text: Localization.texts.babyMonitorRecord
                    contentItem: IconTextContent { iconName: "graphic_eq"; color: Theme.colors.primary }
                    Accessible.name: Localization.texts.babyMonitorRecord
                    onClicked: monitorModel.beginRecording(false)
                }
                OutlinedAction {
                    objectName: "baby-monitor-record-video"
                    Layout.fillWidth: true
                    visible: recordBlock.r.recordVideoShown === true
                    enabled: recordBlock.r.startEnabled === true
                    text: Localization.texts.babyMonitorRecordVideo
                    contentItem: IconTextContent { iconName: "photo_camera"; color: Theme.colors.primary }
                    Accessible.name: Localization.texts.babyMonitorRecordVideo
                    onClicked: monitorModel.beginRecording(true)
                }
            }

            // The stored recordings.
            Button {
                objectName: "baby-monitor-recordings"
                visible: page.v.recordingsLinkShown === true
                enabled: page.v.recordingsLinkEnabled === true
                flat: true
                text: Localization.texts.babyMonitorRecordings
                contentItem: IconTextContent { iconName: "folder" }
                Accessible.name: Localization.texts.babyMonitorRecordings
                onClicked: monitorModel.openRecordings()
            }

            Label {
                objectName: "baby-monitor-warning"
                Layout.fillWidth: true
                text: Localization.texts.babyMonitorWarning
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(16 * Theme.textScale)
                color: page.softInk
            }
        }
    }

    footer: Item {
        visible: page.v.stopShown === true
        implicitHeight: visible ? 80 : 0
        Button {
            id: stopButton
            objectName: "baby-monitor-stop"
            anchors.centerIn: parent
            width: Math.min(parent.width - 32, 512)
            height: 48
            enabled: page.v.stopEnabled === true
            text: page.v.stopLabel || ""
            font.pixelSize: 15
            font.weight: Theme.labelLargeWeight
            Accessible.name: page.v.stopLabel || ""
            readonly property bool filled: page.v.stopFilled === true
            background: Rectangle {
                radius: Theme.buttonRadius
                color: stopButton.filled ? Theme.colors.primary : "transparent"
                border.width: stopButton.filled ? 0 : 1
                border.color: page.softInk
                opacity: stopButton.enabled ? (stopButton.down ? 0.85 : 1.0) : 0.38
            }
            contentItem: IconTextContent {
                iconName: "stop"
                color: stopButton.filled ? Theme.colors.onPrimary : page.ink
            }
            onClicked: monitorModel.stop()
        }
    }
}
