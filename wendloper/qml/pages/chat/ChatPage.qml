import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The page of one private conversation: header, the peer's request cards, the message list with
// day headers, and one input bar. Every decision is the page model's.
Page {
    id: page
    objectName: "chat"
    // The page reads as its conversation.
    Accessible.name: chatModel.peerName || Localization.texts.chat

    property string peerId
    property string peerName
    property string endpointId
    // "fade" when it comes in with a fade (opened from a device card).
    property string pushTransition
    property alias model: chatModel
    // The page's result when it is popped.
    property var result
    signal closeRequested()

    ChatPageModel {
        id: chatModel
        objectName: "chatModel"
        onScrollToNewest: function (jump) { list.positionViewAtBeginning() }
        onCloseRequested: page.closeRequested()
    }

    // The request cards' dialog and the verify action.
    ChatPairingHooks {
        chat: chatModel
    }

    Component.onCompleted: {
        chatModel.begin(page.peerId, page.peerName, page.endpointId)
        chatModel.setMetrics(page.height, 0, 0)
        // After the first frame.
        Qt.callLater(chatModel.open)
    }
    Component.onDestruction: chatModel.close()
    onHeightChanged: chatModel.setMetrics(page.height, 0, 0)
    StackView.onActivated: chatModel.setRouteCurrent(true)
    StackView.onDeactivated: chatModel.setRouteCurrent(false)

    background: Rectangle { color: Theme.background }

    header: ToolBar {
        objectName: "chat-header"
        visible: chatModel.showsHeader
        height: visible ? 64 : 0
        Material.background: Theme.colors.surface
        Material.foreground: Theme.textColor
        RowLayout {
            objectName: "chat-header-row"
            anchors.fill: parent
            anchors.leftMargin: 8
            anchors.rightMargin: 8
            spacing: 8
            PageBackButton {
                objectName: "chat-back"
                page: page
            }
            SocialProfileAvatarButton {
                objectName: "chat-avatar"
                device: ({ id: chatModel.peerId, username: chatModel.peerName })
                size: 20
                profileAvailable: chatModel.profileAvailable()
                onOpenProfile: chatModel.openProfile(page)
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                NicknameText {
                    objectName: "chat-nickname"
                    Layout.fillWidth: true
                    nickname: chatModel.peerName
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    color: Theme.textColor
                    font.pixelSize: 18
                    horizontalAlignment: page.LayoutMirroring.enabled ? Text.AlignRight : Text.AlignLeft
                }
                RowLayout {
                    spacing: 6
                    StatusIndicator {
                        objectName: "chat-status-dot"
                        status: chatModel.status
                    }
                    Label {
                        objectName: "chat-status"
                        text: Localization.texts[chatModel.statusKey]
                        font.pixelSize: 12
                        color: Theme.colors.onSurfaceVariant
                    }
                    VerificationStatus {
                        objectName: "chat-verification"
                        Layout.maximumWidth: 160
                        peerId: chatModel.peerId
                    }
                }
            }
            ToolButton {
                objectName: "chat-menu"
                contentItem: Icon { name: "more_vert" }
                Accessible.name: Localization.message("moreOptionsFor", [chatModel.peerName])
                Layout.preferredWidth: 48
                Layout.preferredHeight: 48
                onClicked: menu.openFrom()
                AppMenu {
                    id: menu
                    objectName: "chat-menu-popup"
                    MenuItem {
                        objectName: "chat-menu-verify"
                        height: visible ? 48 : 0
                        visible: chatModel.verifyShown
                        enabled: chatModel.verifyEnabled
                        text: Localization.texts[chatModel.verifyKey]
                        onTriggered: chatModel.verify()
                    }
                    MenuItem {
                        objectName: "chat-menu-talkie"
                        height: 48
                        enabled: chatModel.talkieEnabled
                        text: Localization.texts.talkieTitle
                        onTriggered: chatModel.talkie(page)
                    }
                    MenuItem {
                        objectName: "chat-menu-babyphone"
                        height: visible ? 48 : 0
                        visible: chatModel.babyMonitorShown
                        text: Localization.texts.babyMonitorTitle
                        onTriggered: chatModel.babyMonitor(page)
                    }
                    MenuItem {
                        objectName: "finding-contact-entry"
                        height: visible ? 48 : 0
                        visible: chatModel.findingShown
                        text: chatModel.findingText
                        onTriggered: chatModel.findContact(page)
                    }
                    MenuItem {
                        objectName: "chat-menu-clear"
                        height: 48
                        text: Localization.texts.clear_message_history
                        onTriggered: clearDialog.open()
                    }
                    MenuItem {
                        objectName: "chat-menu-block"
                        height: 48
                        text: Localization.texts.block_user
                        onTriggered: blockDialog.open()
                    }
                }
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ListView {
            objectName: "chat-requests"
            Layout.fillWidth: true
            Layout.maximumWidth: 1000
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredHeight: Math.min(contentHeight, 112)
            visible: count > 0
            clip: true
            model: chatModel.requestCards
            delegate: ItemDelegate {
                objectName: "chat-request-" + index
                focusPolicy: Qt.StrongFocus
                width: ListView.view.width
                height: 48
                text: modelData.title + "  \u203a"
                contentItem: IconTextContent { iconName: modelData.compare ? "shield" : "chat"; centred: false }
                onClicked: chatModel.openRequest(index)
            }
        }

        ListView {
            id: list
            objectName: "chat-list"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.maximumWidth: 1000
            Layout.alignment: Qt.AlignHCenter
            clip: true
            // Newest at the bottom: the list runs from its end.
            verticalLayoutDirection: ListView.BottomToTop
            model: chatModel.messages
            cacheBuffer: 400
            onAtYEndChanged: if (atYEnd && count > 0) chatModel.scrolledToOldest()
            delegate: Column {
                id: rowItem
                required property int index
                readonly property var row: chatModel.row(index, chatModel.revision)
                objectName: "row-" + (row.uniqueId || "")
                width: ListView.view.width
                visible: row.shown === true
                height: visible ? implicitHeight : 0
                Label {
                    objectName: rowItem.row.dayKey || ""
                    visible: (rowItem.row.dayKey || "").length > 0
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    topPadding: 12
                    bottomPadding: 4
                    text: rowItem.row.dayText || ""
                    font.pixelSize: 12
                    color: Theme.colors.onSurfaceVariant
                    Accessible.role: Accessible.Heading
                }
                ChatBubble {
                    width: parent.width
                    row: rowItem.row
                }
            }
            footer: Item {
                objectName: "chat-loading-more"
                width: list.width
                height: chatModel.loadingMore ? 48 : 0
                visible: chatModel.loadingMore
                BusyIndicator {
                    anchors.centerIn: parent
                    running: parent.visible
                }
            }
        }

        Rectangle {
            objectName: "chat-input-area"
            Layout.fillWidth: true
            Layout.preferredHeight: bar.implicitHeight + (chatModel.compact ? 0 : 16)
            color: Theme.colors.surface
            Rectangle {
                width: parent.width
                height: 1
                color: Theme.colors.outline
                opacity: 0.3
            }
            Loader {
                id: bar
                objectName: "chat-input-bar"
                anchors.verticalCenter: parent.verticalCenter
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(parent.width - 16, 1000)
                property int kind: chatModel.inputBar
                sourceComponent: kind === ChatInputBar.Recording ? recordingBar
                               : kind === ChatInputBar.Review ? reviewBar
                               : kind === ChatInputBar.Nearby ? nearbyBar
                               : composerBar
            }
        }
    }

    Component {
        id: composerBar
        MessageComposer {
            id: composer
            text: chatModel.draft
            onTextChanged: chatModel.draft = text
            Connections {
                target: chatModel
                function onDraftChanged() {
                    if (composer.text !== chatModel.draft)
                        composer.text = chatModel.draft
                }
            }
            hasExpress: true
            hasAttach: true
            hasRecord: true
            isAttaching: chatModel.sendingFile
            isSending: false
            inputEnabled: true
            compact: chatModel.compact
            maximumHeight: chatModel.composerMaximumHeight
            onSend: chatModel.sendDraft()
            onAttach: attachMenu.open()
            onRecord: chatModel.micPressed()
            onExpress: chatModel.express(composer)
        }
    }

    Component {
        id: nearbyBar
        Button {
            objectName: "chat-connect"
            height: 48
            enabled: chatModel.connectEnabled
            text: Localization.texts.connect
            contentItem: IconTextContent { iconName: "power_settings_new" }
            onClicked: chatModel.connectPeer()
        }
    }

    Component {
        id: recordingBar
        RowLayout {
            objectName: "chat-recording"
            ToolButton {
                objectName: "recording-delete"
                contentItem: Icon { name: "delete" }
                Accessible.name: ToolTip.text
                ToolTip.text: Localization.texts.cancel
                Material.foreground: Theme.colors.error
                onClicked: chatModel.cancelRecording()
            }
            Label {
                objectName: "recording-seconds"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: chatModel.recordingSeconds + "s"
                font.pixelSize: 24
                color: Theme.colors.error
            }
            ToolButton {
                objectName: "recording-stop"
                contentItem: Icon { name: "stop" }
                Accessible.name: ToolTip.text
                ToolTip.text: Localization.texts.stopRecordingAction
                Material.foreground: Theme.colors.error
                onClicked: chatModel.micPressed()
            }
        }
    }

    Component {
        id: reviewBar
        RowLayout {
            objectName: "chat-review"
            ToolButton {
                objectName: "review-delete"
                contentItem: Icon { name: "delete" }
                Accessible.name: ToolTip.text
                ToolTip.text: Localization.texts.cancel
                onClicked: chatModel.cancelRecording()
            }
            Label {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: Localization.texts.recordingReady
            }
            ToolButton {
                objectName: "review-send"
                contentItem: Icon { name: "send"; directional: true }
                Accessible.name: ToolTip.text
                enabled: !chatModel.sendingFile
                ToolTip.text: Localization.texts.sendMessageAction
                Material.foreground: Theme.colors.primary
                onClicked: chatModel.sendReview()
            }
        }
    }

    Drawer {
        id: attachMenu
        Overlay.modal: ModalScrim {}
        font.capitalization: Font.MixedCase
        objectName: "chat-attach-menu"
        // Drawn here: the style's elevated sheet does not render offscreen and shows the page through.
        background: Rectangle {
            color: Theme.colors.surface
            radius: 16
            Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 16; color: parent.color }
        }
        edge: Qt.BottomEdge
        width: Math.min(page.width, 600)
        x: (page.width - width) / 2
        Column {
            width: parent.width
            ItemDelegate {
                objectName: "attach-meeting-point"
                focusPolicy: Qt.StrongFocus
                width: parent.width
                visible: chatModel.meetingPointShown
                text: Localization.texts.groupMeetingPoint
                contentItem: IconTextContent { iconName: "location_on"; centred: false }
                onClicked: { attachMenu.close(); chatModel.meetingPoint(page) }
            }
            ItemDelegate {
                objectName: "attach-gallery"
                focusPolicy: Qt.StrongFocus
                width: parent.width
                text: Localization.texts.galleryAction
                contentItem: IconTextContent { iconName: "image"; centred: false }
                onClicked: { attachMenu.close(); chatModel.pickImage() }
            }
            ItemDelegate {
                objectName: "attach-file"
                focusPolicy: Qt.StrongFocus
                width: parent.width
                text: Localization.texts.fileLabel
                contentItem: IconTextContent { iconName: "description"; centred: false }
                onClicked: { attachMenu.close(); chatModel.pickFile() }
            }
        }
    }

    AppDialog {
        id: clearDialog
        objectName: "chat-clear-dialog"
        modal: true
        closePolicy: Popup.NoAutoClose
        anchors.centerIn: parent
        width: Math.min(page.width - 32, 560)
        title: Localization.texts.clear_message_history
        Label {
            width: Math.min(page.width - 32, 560) - 48
            wrapMode: Text.Wrap
            text: chatModel.clearText
            textFormat: Text.PlainText
        }
        footer: DialogButtonBox {
            Button {
                objectName: "chat-clear-cancel"
                text: Localization.texts.cancel
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "chat-clear-confirm"
                text: Localization.texts.clear
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onAccepted: chatModel.clearConversation()
    }

    AppDialog {
        id: blockDialog
        objectName: "chat-block-dialog"
        modal: true
        closePolicy: Popup.NoAutoClose
        anchors.centerIn: parent
        width: Math.min(page.width - 32, 560)
        title: Localization.texts.block_user
        Label {
            width: Math.min(page.width - 32, 560) - 48
            wrapMode: Text.Wrap
            text: Localization.texts[chatModel.blockTextKey]
        }
        footer: DialogButtonBox {
            Button {
                objectName: "chat-block-cancel"
                text: Localization.texts.cancel
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "chat-block-confirm"
                text: Localization.texts.block_user
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onAccepted: chatModel.block()
    }
}
