import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// One private Bitchat conversation: the request view or the thread with its notices, paging,
// drafts, start buttons and the composer. Every decision is the page model's; peer text is plain
// text.
Page {
    id: page
    objectName: "bitchatPrivate"

    property string peerId
    property string nickname
    property string persona
    property string noise
    property alias model: privateModel
    readonly property var v: privateModel.view
    readonly property bool windowActive: Window.active
    readonly property real bodyWidth: Math.min(page.width, 720)
    readonly property bool compact: composerRules.needsCompactLayout(page.Window.height, 0, 0)
    // The composer is pinned below the thread unless the page is too short for it.
    readonly property bool composerPinned: page.v.composer === true
        && page.availableHeight >= composerHint.implicitHeight + 32 + 8
           + composerRules.maximumHeight(page.Window.height, page.compact) + 96

    BitchatPrivatePageModel {
        id: privateModel
        objectName: "bitchatPrivateModel"
        peerId: page.peerId
        nickname: page.nickname
        persona: page.persona
        noise: page.noise
        onScrollToEnd: scroll.positionViewAtEnd()
    }
    MessageComposerModel { id: composerRules }

    Component.onCompleted: privateModel.begin()
    Component.onDestruction: privateModel.dispose()
    StackView.onActivating: privateModel.setRouteState(true)
    StackView.onActivated: privateModel.setRouteState(true)
    StackView.onDeactivating: privateModel.setRouteState(false)
    StackView.onRemoved: privateModel.dispose()
    onWindowActiveChanged: privateModel.focusChanged()

    background: Rectangle { color: Theme.background }

    header: ToolBar {
        Material.background: Theme.colors.surface
        Material.foreground: Theme.textColor
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 8
            anchors.rightMargin: 8
            ToolButton {
                objectName: "bitchat-private-back"
                contentItem: Icon { name: "arrow_back"; directional: true }
                Accessible.name: Localization.texts.close
                onClicked: if (page.StackView.view) page.StackView.view.popPage()
            }
            NicknameText {
                objectName: "bitchat-private-title"
                Layout.fillWidth: true
                nickname: page.v.title || ""
                // Beside the back button, at the leading edge whatever the name's own direction.
                horizontalAlignment: page.LayoutMirroring.enabled ? Text.AlignRight : Text.AlignLeft
                font.pixelSize: 22
                elide: Text.ElideRight
                color: Theme.textColor
                Accessible.role: Accessible.Heading
            }
        }
    }

    Loader {
        objectName: "bitchat-private-request"
        anchors.fill: parent
        active: page.v.requestView === true
        visible: active
        sourceComponent: BitchatRequestView {
            request: privateModel.request
            unavailableText: page.v.connectionText || ""
            mayAct: page.v.busy !== true
            busy: page.v.busy === true
            route: page
            routeCurrent: page.StackView.status === StackView.Active
        }
    }

    Component {
        id: composerComponent
        Column {
            objectName: "bitchat-private-composer-region"
            spacing: 8
            Label {
                objectName: "bitchat-private-composer-label"
                width: parent.width
                text: page.v.composerHint || ""
                wrapMode: Text.Wrap
                color: Theme.colors.onSurfaceVariant
            }
            MessageComposer {
                id: composer
                objectName: "bitchat-private-composer"
                width: parent.width
                hasExpress: false
                hasAttach: false
                hasRecord: page.v.recordVoice === true
                isSending: page.v.busy === true
                inputEnabled: page.v.composerEnabled === true
                compact: page.compact
                maximumHeight: composerRules.maximumHeight(page.Window.height, page.compact)
                leading: page.v.photoButton === true ? photoButton : null
                Component.onCompleted: text = privateModel.draft
                onTextChanged: privateModel.draft = text
                onSend: privateModel.send()
                onRecord: privateModel.mediaTap("voice", mediaBuild)
                // The view this composer was last built in: a tap acts only for it.
                property int mediaBuild: page.v.mediaBuild === undefined ? -1 : page.v.mediaBuild
                Connections {
                    target: privateModel
                    function onDraftChanged() {
                        if (composer.text !== privateModel.draft)
                            composer.text = privateModel.draft
                    }
                }
            }
        }
    }

    Component {
        id: photoButton
        ToolButton {
            objectName: "bitchat-private-photo"
            width: 48
            height: 48
            implicitWidth: 48
            implicitHeight: 48
            enabled: page.v.photoEnabled === true
            contentItem: Icon { name: "image" }
            ToolTip.text: page.v.photoTip || ""
            ToolTip.visible: hovered
            Accessible.name: page.v.photoTip || ""
            property int mediaBuild: page.v.mediaBuild === undefined ? -1 : page.v.mediaBuild
            onClicked: privateModel.mediaTap("photo", mediaBuild)
        }
    }

    // Only the cards in view (and a little around it) have delegates: a text that is not built
    // is not in view, and is not read.
    ListView {
        id: scroll
        objectName: "private-reading-viewport"
        readonly property real bodyWidth: page.bodyWidth - 32
        visible: page.v.requestView !== true
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: pinnedArea.top
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        spacing: 8
        // No current card: nothing moves the view but the user.
        currentIndex: -1
        ScrollBar.vertical: ScrollBar {}
        onContentYChanged: privateModel.scrolled()
        onHeightChanged: privateModel.scrolled()
        Component.onCompleted: privateModel.setViewport(scroll)
        model: privateModel.cards

        header: Item {
            width: scroll.width
            height: headerColumn.height + 16 + 8
            Column {
                id: headerColumn
                width: scroll.bodyWidth
                x: (parent.width - width) / 2
                y: 16
                spacing: 8

                Label {
                    objectName: "bitchat-private-heading"
                    width: parent.width
                    // The screen's side, even where the text starts with the Latin "Bitchat".
                    horizontalAlignment: Text.AlignLeft
                    text: page.v.heading || ""
                    wrapMode: Text.Wrap
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                    color: Theme.textColor
                }
                ReflowExpansionTile {
                    objectName: "bitchat-private-experimental"
                    width: parent.width
                    title: page.v.noticeTitle || ""
                    Label {
                        Layout.fillWidth: true
                        Layout.leftMargin: 16
                        Layout.rightMargin: 16
                        text: page.v.externalNotice || ""
                        wrapMode: Text.Wrap
                        color: Theme.colors.onSurfaceVariant
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        Layout.leftMargin: 16
                        visible: page.v.moderationButtons === true
                        Button {
                            objectName: "bitchat-private-block"
                            enabled: page.v.moderationEnabled === true
                            text: page.v.blockLabel || ""
                            onClicked: privateModel.toggleBlocked()
                        }
                        Button {
                            objectName: "bitchat-private-mute"
                            enabled: page.v.moderationEnabled === true
                            text: page.v.muteLabel || ""
                            onClicked: privateModel.toggleMuted()
                        }
                    }
                }
                Label {
                    objectName: "bitchat-private-visibility"
                    visible: text.length > 0
                    width: parent.width
                    text: page.v.visibilityNotice || ""
                    wrapMode: Text.Wrap
                    color: Theme.colors.onSurfaceVariant
                }
                Label {
                    objectName: "bitchat-private-notice"
                    visible: text.length > 0
                    width: parent.width
                    text: page.v.notice || ""
                    wrapMode: Text.Wrap
                    color: Theme.colors.error
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: text
                }
                Button {
                    objectName: "bitchat-private-retry"
                    visible: (page.v.notice || "").length > 0
                    text: page.v.retryLabel || ""
                    onClicked: privateModel.retry()
                }
                Label {
                    visible: page.v.moderationRetry === true || page.v.decisionRetry === true
                    width: parent.width
                    text: page.v.choiceFailure || ""
                    wrapMode: Text.Wrap
                    color: Theme.colors.error
                }
                Button {
                    objectName: "bitchat-private-moderation-retry"
                    visible: page.v.moderationRetry === true
                    enabled: page.v.retryEnabled === true
                    highlighted: true
                    text: page.v.retryLabel || ""
                    onClicked: privateModel.retryModeration()
                }
                Button {
                    objectName: "bitchat-private-decision-retry"
                    visible: page.v.decisionRetry === true
                    enabled: page.v.retryEnabled === true
                    highlighted: true
                    text: page.v.retryLabel || ""
                    onClicked: privateModel.retryDecision()
                }
                Row {
                    visible: page.v.previousPage === true || page.v.lastPage === true
                    spacing: 8
                    Button {
                        objectName: "bitchat-private-previous"
                        visible: page.v.previousPage === true
                        flat: true
                        text: page.v.previousPageLabel || ""
                        onClicked: privateModel.previousPage()
                    }
                    Button {
                        objectName: "bitchat-private-last"
                        visible: page.v.lastPage === true
                        flat: true
                        text: page.v.lastPageLabel || ""
                        onClicked: privateModel.lastPage()
                    }
                }
            }
        }

        delegate: Item {
            // The model's roles, by a name that the lines' own delegates do not shadow.
            readonly property var entry: model
            width: scroll.width
            height: card.height
            Rectangle {
                id: card
                objectName: entry.key
                width: scroll.bodyWidth
                x: (parent.width - width) / 2
                height: cardColumn.implicitHeight + 24
                radius: 12
                color: "transparent"
                border.width: 1
                border.color: Theme.colors.outlineVariant

                ToolButton {
                    id: actionsButton
                    objectName: card.objectName + "-actions"
                    anchors.top: parent.top
                    anchors.right: parent.right
                    width: 48
                    height: 48
                    contentItem: Icon { name: "more_vert" }
                    ToolTip.visible: hovered
                    ToolTip.text: page.v.actionsLabel || ""
                    Accessible.name: page.v.actionsLabel || ""
                    enabled: page.v.busy !== true
                    onClicked: privateModel.openActions(entry.sequence)
                }
                Column {
                    id: cardColumn
                    anchors.top: parent.top
                    anchors.topMargin: 12
                    anchors.left: parent.left
                    anchors.leftMargin: 12
                    anchors.right: actionsButton.left
                    spacing: 4
                    Repeater {
                        model: entry.kind === "text" ? entry.lines : []
                        // Laid out as the reading pass measures it; its text is never markup.
                        delegate: BitchatPrivateLine {
                            objectName: modelData.key.length > 0 ? modelData.key : ""
                            width: cardColumn.width
                            height: implicitHeight
                            text: modelData.text
                            rightToLeft: modelData.rightToLeft === true
                            font.pixelSize: 16
                            color: Theme.textColor
                            Accessible.role: Accessible.StaticText
                            Accessible.name: modelData.text
                        }
                    }
                    Button {
                        objectName: card.objectName + "-open"
                        anchors.left: parent.left
                        visible: entry.kind !== "text"
                        enabled: entry.openEnabled === true
                        text: entry.open || ""
                        contentItem: IconTextContent { iconName: entry.kind === "voice" ? "play_arrow" : "image" }
                        onClicked: privateModel.openMedia(entry.sequence)
                    }
                    Label {
                        objectName: card.objectName + "-state"
                        width: cardColumn.width
                        horizontalAlignment: Text.AlignLeft
                        wrapMode: Text.Wrap
                        visible: entry.outgoing === true
                        text: entry.state || ""
                        font.pixelSize: 14
                        color: Theme.colors.onSurfaceVariant
                    }
                }
            }
        }

        footer: Item {
            width: scroll.width
            // Spaced from the last card as the cards are, and 16 above the end.
            height: (footerColumn.height > 0 ? footerColumn.height + 8 : 0) + 16
            Column {
                id: footerColumn
                width: scroll.bodyWidth
                x: (parent.width - width) / 2
                y: height > 0 ? 8 : 0
                spacing: 8

                Repeater {
                    model: [
                        { kind: "voice", shown: page.v.voiceDraft === true, label: page.v.voiceLabel },
                        { kind: "photo", shown: page.v.imageDraft === true, label: page.v.photoLabel },
                        { kind: "text", shown: page.v.textDraft === true, label: page.v.pendingLabel }
                    ]
                    delegate: Column {
                        objectName: "bitchat-private-draft-" + modelData.kind
                        visible: modelData.shown
                        width: footerColumn.width
                        spacing: 4
                        Label { text: modelData.label || ""; color: Theme.textColor }
                        Label {
                            visible: modelData.kind !== "text"
                            text: page.v.draftError || ""
                            color: Theme.colors.error
                        }
                        Repeater {
                            model: modelData.kind === "text" ? (page.v.textDraftLines || []) : []
                            delegate: Text {
                                width: footerColumn.width
                                text: modelData.text
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                horizontalAlignment: modelData.rightToLeft ? Text.AlignRight : Text.AlignLeft
                                color: Theme.textColor
                            }
                        }
                        Row {
                            spacing: 8
                            Button {
                                objectName: "bitchat-private-draft-retry-" + modelData.kind
                                highlighted: true
                                enabled: page.v.draftEnabled === true
                                text: page.v.retrySendingLabel || ""
                                onClicked: privateModel.retryDraft(modelData.kind)
                            }
                            Button {
                                objectName: "bitchat-private-draft-cancel-" + modelData.kind
                                flat: true
                                enabled: page.v.draftEnabled === true
                                text: page.v.cancelLabel || ""
                                onClicked: privateModel.cancelDraft(modelData.kind)
                            }
                        }
                    }
                }

                Label {
                    objectName: "bitchat-private-start-error"
                    visible: text.length > 0
                    width: parent.width
                    text: page.v.startError || ""
                    wrapMode: Text.Wrap
                    color: Theme.colors.error
                }
                Button {
                    objectName: "bitchat-private-start"
                    visible: page.v.start === true
                    enabled: page.v.startEnabled === true
                    highlighted: true
                    text: page.v.startLabel || ""
                    onClicked: privateModel.startConversation()
                }
                Button {
                    objectName: "bitchat-private-new"
                    visible: page.v.newConversation === true
                    enabled: page.v.newEnabled === true
                    highlighted: true
                    text: page.v.newLabel || ""
                    onClicked: privateModel.openNew(page)
                }
                Button {
                    objectName: "bitchat-private-accept-again"
                    visible: page.v.acceptAgain === true
                    enabled: page.v.acceptAgainEnabled === true
                    highlighted: true
                    text: page.v.startConversationLabel || ""
                    onClicked: privateModel.acceptAgain()
                }
                Loader {
                    objectName: "bitchat-private-composer-scrolling"
                    width: parent.width
                    active: page.v.composer === true && !page.composerPinned
                    visible: active
                    sourceComponent: composerComponent
                }
            }
        }
    }

    Item {
        id: pinnedArea
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: pinnedLoader.active ? pinnedLoader.height + 32 : 0
        Loader {
            id: pinnedLoader
            objectName: "bitchat-private-composer-pinned"
            width: page.bodyWidth - 32
            x: (parent.width - width) / 2
            y: 16
            active: page.composerPinned && page.v.requestView !== true
            visible: active
            sourceComponent: composerComponent
        }
    }
    // The message actions sheet: the model decides its entries, the two-tap block and when a tile reacts.
    Popup {
        id: actionsSheet
        objectName: "bitchat-private-actions"
        readonly property var s: privateModel.sheet
        visible: s.open === true
        modal: true
        Overlay.modal: ModalScrim {}
        font.capitalization: Font.MixedCase
        parent: Overlay.overlay
        width: parent ? Math.min(parent.width, 720) : 0
        height: Math.min(implicitHeight, parent ? parent.height * 0.8 : 600)
        x: parent ? (parent.width - width) / 2 : 0
        y: parent ? parent.height - height : 0
        padding: 8
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        onClosed: privateModel.closeSheet()
        background: Rectangle {
            radius: 16
            color: Theme.colors.surface
        }
        contentItem: Flickable {
            // The overlay is outside the mirrored page: the sheet mirrors its own content.
            LayoutMirroring.enabled: Localization.rightToLeft
            LayoutMirroring.childrenInherit: true
            implicitHeight: sheetColumn.implicitHeight
            contentWidth: width
            contentHeight: sheetColumn.implicitHeight
            clip: true
            Column {
                id: sheetColumn
                width: parent.width
                NicknameText {
                    objectName: "bitchat-private-actions-title"
                    width: parent.width
                    nickname: actionsSheet.s.title || ""
                    // In line with the tiles' text.
                    leftPadding: 16
                    rightPadding: 16
                    topPadding: 8
                    horizontalAlignment: Localization.rightToLeft ? Text.AlignRight : Text.AlignLeft
                    font.pixelSize: 22
                    Accessible.role: Accessible.Heading
                }
                Label {
                    objectName: "bitchat-private-actions-confirm"
                    visible: text.length > 0
                    width: parent.width
                    // In line with the title and the tiles.
                    leftPadding: 16
                    rightPadding: 16
                    text: actionsSheet.s.confirmText || ""
                    wrapMode: Text.Wrap
                    color: Theme.colors.onSurfaceVariant
                }
                Label {
                    objectName: "bitchat-private-actions-error"
                    visible: text.length > 0
                    width: parent.width
                    leftPadding: 16
                    rightPadding: 16
                    text: actionsSheet.s.errorText || ""
                    wrapMode: Text.Wrap
                    color: Theme.colors.onSurfaceVariant
                }
                Repeater {
                    model: actionsSheet.s.entries || []
                    delegate: ItemDelegate {
                        objectName: "bitchat-private-action-" + modelData.id
                        focusPolicy: Qt.StrongFocus
                        width: sheetColumn.width
                        height: Math.max(48, implicitHeight)
                        text: modelData.label
                        enabled: actionsSheet.s.enabled === true
                        readonly property int builtIn: actionsSheet.s.generation || 0
                        onClicked: privateModel.sheetTap(modelData.id, builtIn)
                    }
                }
                ItemDelegate {
                    objectName: "bitchat-private-action-cancel"
                    focusPolicy: Qt.StrongFocus
                    width: sheetColumn.width
                    height: Math.max(48, implicitHeight)
                    text: actionsSheet.s.cancelLabel || ""
                    readonly property int builtIn: actionsSheet.s.generation || 0
                    onClicked: privateModel.sheetTap("cancel", builtIn)
                }
            }
        }
    }

    Label {
        id: composerHint
        visible: false
        width: page.bodyWidth - 32
        text: page.v.composerHint || ""
        wrapMode: Text.Wrap
    }
}
