import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The public Bitchat room "#mesh": its history, the people hidden or blocked on this device, the
// Bluetooth notice and the composer. Every decision is the page model's; peer text is plain text.
Page {
    id: page
    objectName: "bitchatRoom"

    property alias model: roomModel
    readonly property var v: roomModel.view
    readonly property bool windowActive: Window.active
    readonly property real bodyWidth: Math.min(page.width, 720)
    readonly property bool compact: composerRules.needsCompactLayout(page.Window.height, 0, 0)
    // The composer is pinned under the history while it and the reading part fit.
    readonly property bool composerPinned: page.v.composer === true
        && roomModel.composerPinned(page.v.composerScrolls === true, page.availableHeight,
                                    composerHint.implicitHeight + 32 + 8 + composerRules.maximumHeight(page.Window.height, page.compact),
                                    32 + heading.implicitHeight + 8 + details.implicitHeight + 16 + choicesTitle.implicitHeight + 48)

    BitchatRoomPageModel {
        id: roomModel
        objectName: "bitchatRoomModel"
        onJumpToEnd: {
            scroll.pinned = true
            scroll.toEnd()
        }
        onEndReleased: scroll.pinned = false
    }
    MessageComposerModel { id: composerRules }

    Component.onCompleted: roomModel.begin()
    Component.onDestruction: roomModel.dispose()
    // The route is the current one from the start of its entrance, as after a page above it left.
    StackView.onActivating: roomModel.setRouteState(true)
    StackView.onActivated: roomModel.setRouteState(true)
    StackView.onDeactivating: roomModel.setRouteState(false)
    StackView.onRemoved: roomModel.dispose()
    onWindowActiveChanged: roomModel.focusChanged()

    background: Rectangle { color: Theme.background }

    header: ToolBar {
        Material.background: Theme.colors.surface
        Material.foreground: Theme.textColor
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 8
            anchors.rightMargin: 8
            ToolButton {
                objectName: "bitchat-room-back"
                contentItem: Icon { name: "arrow_back"; directional: true }
                Accessible.name: Localization.texts.close
                onClicked: if (page.StackView.view) page.StackView.view.popPage()
            }
            Label {
                objectName: "bitchat-room-title"
                Layout.fillWidth: true
                text: page.v.title || ""
                font.pixelSize: 20
                elide: Text.ElideRight
                color: Theme.textColor
            }
        }
    }

    Component {
        id: composerComponent
        Column {
            objectName: "bitchat-public-composer-region"
            spacing: 8
            Label {
                id: composerHintLabel
                objectName: "bitchat-public-draft-label"
                width: parent.width
                text: page.v.composerHint || ""
                wrapMode: Text.Wrap
                color: Theme.colors.onSurfaceVariant
            }
            MessageComposer {
                id: composer
                objectName: "bitchat-public-composer"
                width: parent.width
                hasExpress: false
                hasAttach: false
                hasRecord: page.v.voiceAction === true
                isSending: false
                inputEnabled: page.v.busy !== true
                compact: page.compact
                maximumHeight: composerRules.maximumHeight(page.Window.height, page.compact)
                leading: page.v.photoButton === true ? photoButton : null
                // Taken at each build of the page: a tap acts only for the surface it was built on.
                property int voiceGuard: -1
                Component.onCompleted: {
                    text = roomModel.draft
                    voiceGuard = roomModel.guard(true)
                }
                onTextChanged: roomModel.draft = text
                onSend: roomModel.send()
                onRecord: roomModel.tap(voiceGuard, "voice")
                Connections {
                    target: roomModel
                    function onDraftChanged() {
                        if (composer.text !== roomModel.draft)
                            composer.text = roomModel.draft
                    }
                    function onChanged() { composer.voiceGuard = roomModel.guard(true) }
                }
            }
        }
    }

    Component {
        id: photoButton
        ToolButton {
            objectName: "bitchat-public-photo"
            width: 48
            height: 48
            implicitWidth: 48
            implicitHeight: 48
            enabled: page.v.busy !== true
            contentItem: Icon { name: "image" }
            ToolTip.text: page.v.photoTip || ""
            ToolTip.visible: hovered
            Accessible.name: page.v.photoTip || ""
            property int guardId: -1
            Component.onCompleted: guardId = roomModel.guard(true)
            Connections {
                target: roomModel
                function onChanged() { guardId = roomModel.guard(true) }
            }
            onClicked: roomModel.tap(guardId, "photo")
        }
    }

    Flickable {
        id: scroll
        objectName: "bitchat-public-history"
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: pinnedArea.top
        contentWidth: width
        contentHeight: content.height + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        readonly property bool atEnd: contentY >= contentHeight - height - 1
        // Held at the end after a jump until the user scrolls or a page is shown without it, so
        // that rows laid out after the jump do not leave the view short of the end.
        property bool pinned: false
        property real pinnedY: 0
        // Read here, not through the binding above, which may not have followed the change yet.
        function report() { roomModel.scrolled(contentY, contentY >= contentHeight - height - 1) }
        function toEnd() {
            content.forceLayout()
            pinnedY = Math.max(0, contentHeight - height)
            contentY = pinnedY
            report()
        }
        onContentYChanged: {
            if (pinned && Math.abs(contentY - pinnedY) > 1)
                pinned = false
            report()
        }
        onHeightChanged: pinned ? toEnd() : report()
        onContentHeightChanged: pinned ? toEnd() : report()
        onMovementStarted: pinned = false

        Column {
            id: content
            width: page.bodyWidth - 32
            x: (scroll.width - width) / 2
            y: 16
            spacing: 8

            Label {
                id: heading
                objectName: "bitchat-room-heading"
                width: parent.width
                text: page.v.heading || ""
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignLeft
                wrapMode: Text.Wrap
                font.pixelSize: 14
                font.weight: Font.DemiBold
                color: Theme.textColor
                Accessible.role: Accessible.Heading
            }
            Label {
                id: details
                objectName: "bitchat-room-details"
                width: parent.width
                text: page.v.details || ""
                wrapMode: Text.Wrap
                font.pixelSize: 14
                color: Theme.colors.onSurfaceVariant
            }
            Item { width: 1; height: 8 }

            ReflowExpansionTile {
                id: choicesSection
                objectName: "bitchat-local-choices"
                width: parent.width
                title: page.v.choicesTitle || ""
                expanded: page.v.choicesExpanded === true
                onExpansionChanged: function(open) { roomModel.setChoicesExpanded(open) }

                Repeater {
                    model: roomModel.localChoices
                    // A peer's nickname, so a plain-text row rather than a list tile's title.
                    delegate: RowLayout {
                        objectName: "bitchat-local-choice:" + modelData.fingerprint
                        Layout.fillWidth: true
                        Layout.leftMargin: 16
                        Layout.rightMargin: 8
                        NicknameText {
                            objectName: "bitchat-local-choice-nickname:" + modelData.fingerprint
                            Layout.fillWidth: true
                            nickname: modelData.nickname
                            wrapMode: Text.Wrap
                            font.pixelSize: 16
                            color: Theme.textColor
                        }
                        Button {
                            objectName: "bitchat-local-choice-restore:" + modelData.fingerprint
                            flat: true
                            text: modelData.label
                            onClicked: roomModel.restoreChoice(modelData.fingerprint)
                        }
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    Button {
                        objectName: "bitchat-local-choices-first"
                        visible: page.v.firstChoicesPage === true
                        flat: true
                        text: page.v.firstPageLabel || ""
                        onClicked: roomModel.firstChoicesPage()
                    }
                    Button {
                        objectName: "bitchat-local-choices-next"
                        visible: page.v.nextChoicesPage === true
                        flat: true
                        text: page.v.nextPageLabel || ""
                        onClicked: roomModel.nextChoicesPage()
                    }
                }
            }

            Label {
                objectName: "bitchat-pending-failure"
                visible: text.length > 0
                width: parent.width
                text: page.v.pendingText || ""
                wrapMode: Text.Wrap
                color: Theme.colors.error
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            Repeater {
                model: roomModel.pendingChoices
                delegate: RowLayout {
                    width: content.width
                    NicknameText {
                        objectName: "bitchat-pending-nickname:" + modelData.fingerprint
                        Layout.fillWidth: true
                        nickname: modelData.nickname
                        wrapMode: Text.Wrap
                        color: Theme.textColor
                    }
                    Button {
                        objectName: "bitchat-pending-retry:" + modelData.fingerprint
                        flat: true
                        text: modelData.label
                        onClicked: roomModel.restoreChoice(modelData.fingerprint)
                    }
                }
            }
            Repeater {
                model: roomModel.hiddenPeople
                delegate: RowLayout {
                    width: content.width
                    NicknameText {
                        objectName: "bitchat-hidden-nickname:" + modelData.author
                        Layout.fillWidth: true
                        nickname: modelData.nickname
                        wrapMode: Text.Wrap
                        color: Theme.textColor
                    }
                    Button {
                        objectName: "bitchat-hidden-restore:" + modelData.author
                        flat: true
                        text: modelData.label
                        onClicked: roomModel.restoreAuthor(modelData.author)
                    }
                }
            }

            Row {
                visible: page.v.previousPage === true || page.v.lastPage === true
                spacing: 8
                Button {
                    objectName: "bitchat-history-previous"
                    visible: page.v.previousPage === true
                    flat: true
                    text: page.v.previousPageLabel || ""
                    onClicked: roomModel.previousPage()
                }
                Button {
                    objectName: "bitchat-history-last"
                    visible: page.v.lastPage === true
                    flat: true
                    text: page.v.lastPageLabel || ""
                    onClicked: roomModel.lastPage()
                }
            }

            Label {
                objectName: "bitchat-room-empty"
                visible: text.length > 0
                width: parent.width
                text: page.v.empty || ""
                wrapMode: Text.Wrap
                color: Theme.colors.onSurfaceVariant
            }

            Repeater {
                model: roomModel.cards
                // Laid out by anchors, so that its height is known as soon as it is made.
                delegate: Rectangle {
                    id: card
                    objectName: modelData.key
                    width: content.width
                    height: 12 + nickname.implicitHeight + 4
                            + (modelData.kind === "text" ? body.implicitHeight : open.implicitHeight) + 12
                    radius: 12
                    color: Theme.colors.surfaceContainerLow
                    readonly property var menuEntries: modelData.menu

                    // The nickname keeps its own direction; the box around it follows the page's.
                    Item {
                        id: nicknameBox
                        anchors.top: parent.top
                        anchors.topMargin: 12
                        anchors.left: parent.left
                        anchors.leftMargin: 12
                        anchors.right: menuButton.visible ? menuButton.left : parent.right
                        anchors.rightMargin: menuButton.visible ? 4 : 12
                        height: nickname.implicitHeight
                        NicknameText {
                            id: nickname
                            objectName: card.objectName + "-nickname"
                            width: parent.width
                            nickname: modelData.nickname
                            maximumLineCount: 2
                            wrapMode: Text.Wrap
                            elide: Text.ElideRight
                            font.weight: Font.DemiBold
                            color: Theme.textColor
                        }
                    }
                    ToolButton {
                        id: menuButton
                        objectName: card.objectName + "-menu"
                        anchors.top: parent.top
                        anchors.right: parent.right
                        visible: card.menuEntries.length > 0
                        contentItem: Icon { name: "more_vert" }
                        ToolTip.visible: hovered
                        ToolTip.text: page.v.moreLabel || ""
                        Accessible.name: page.v.moreLabel || ""
                        onClicked: cardMenu.openFrom()
                        AppMenu {
                            id: cardMenu
                            objectName: card.objectName + "-actions"
                            Repeater {
                                model: card.menuEntries
                                MenuItem {
                                    objectName: card.objectName + "-" + modelData.entry
                                    text: modelData.label
                                    onTriggered: roomModel.choose(card.objectName, modelData.entry)
                                }
                            }
                        }
                    }
                    TextEdit {
                        id: body
                        objectName: card.objectName + "-body"
                        anchors.top: nicknameBox.bottom
                        anchors.topMargin: 4
                        anchors.left: parent.left
                        anchors.leftMargin: 12
                        anchors.right: parent.right
                        anchors.rightMargin: 12
                        visible: modelData.kind === "text"
                        text: modelData.body || ""
                        textFormat: TextEdit.PlainText
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                        font.pixelSize: 16
                        color: Theme.textColor
                        selectionColor: Theme.colors.primary
                        selectedTextColor: Theme.colors.onPrimary
                        // Read out as the text it shows.
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    Button {
                        id: open
                        objectName: card.objectName + "-open"
                        anchors.top: nicknameBox.bottom
                        anchors.topMargin: 4
                        anchors.left: parent.left
                        anchors.leftMargin: 12
                        visible: modelData.kind !== "text"
                        enabled: modelData.openEnabled === true
                        text: modelData.open || ""
                        contentItem: IconTextContent { iconName: modelData.kind === "voice" ? "play_arrow" : "image" }
                        property int guardId: -1
                        Component.onCompleted: guardId = roomModel.guard(false)
                        Connections {
                            target: roomModel
                            function onChanged() { open.guardId = roomModel.guard(false) }
                        }
                        onClicked: roomModel.tap(guardId, modelData.kind === "voice" ? "openVoice" : "openImage",
                                                 modelData.key)
                    }
                }
            }

            Label {
                objectName: "bitchat-room-notice"
                visible: text.length > 0
                width: parent.width
                text: page.v.notice || ""
                wrapMode: Text.Wrap
                color: Theme.colors.error
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            Button {
                objectName: "bitchat-room-retry"
                visible: page.v.retry === true
                enabled: page.v.retryEnabled === true
                text: page.v.retryLabel || ""
                onClicked: roomModel.retry()
            }
            Label {
                objectName: "bitchat-connection-notice"
                visible: text.length > 0
                width: parent.width
                text: page.v.connectionNotice || ""
                wrapMode: Text.Wrap
                color: Theme.colors.onSurfaceVariant
            }
            Button {
                objectName: "bitchat-ble-retry"
                visible: page.v.bluetoothRetry === true
                enabled: page.v.bluetoothRetryEnabled === true
                text: page.v.bluetoothRetryLabel || ""
                onClicked: roomModel.retryBluetooth()
            }
            Loader {
                objectName: "bitchat-composer-scrolling"
                width: parent.width
                active: page.v.composer === true && !page.composerPinned
                visible: active
                sourceComponent: composerComponent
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
            objectName: "bitchat-composer-pinned"
            width: page.bodyWidth - 32
            x: (parent.width - width) / 2
            y: 16
            active: page.composerPinned
            visible: active
            sourceComponent: composerComponent
        }
    }
    // The texts as laid out, for the placement's heights.
    Label {
        id: choicesTitle
        visible: false
        width: page.bodyWidth - 32 - 32 - 48
        text: page.v.choicesTitle || ""
        font.pixelSize: 16
        wrapMode: Text.Wrap
    }
    Label {
        id: composerHint
        visible: false
        width: page.bodyWidth - 32
        text: page.v.composerHint || ""
        wrapMode: Text.Wrap
    }
}
