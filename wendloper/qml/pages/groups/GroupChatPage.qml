import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The conversation of one private group: the title with the members button and the group menu,
// the bubbles newest at the bottom, the notices above the composer, and the composer. Every
// decision is the page model's.
Page {
    id: page
    objectName: "groupChatPage"
    Accessible.name: chatModel.title
    property string groupId
    property alias model: chatModel
    property var result

    GroupChatPageModel {
        id: chatModel
        objectName: "groupChatModel"
        groupId: page.groupId
        onScrollToNewest: list.positionViewAtBeginning()
        onCloseRequested: if (page.StackView.view) page.StackView.view.pop()
    }
    Component.onDestruction: chatModel.close()
    StackView.onActivated: chatModel.setRouteCurrent(true)
    StackView.onDeactivated: chatModel.setRouteCurrent(false)

    background: Rectangle { color: Theme.background }

    header: ToolBar {
        objectName: "group-chat-header"
        Material.background: Theme.colors.surface
        Material.foreground: Theme.textColor
        RowLayout {
            anchors.fill: parent
            anchors.rightMargin: 4
            ToolButton {
                objectName: "groupChatBack"
                contentItem: Icon { name: "arrow_back"; directional: true }
                Accessible.name: Localization.texts.close
                onClicked: page.StackView.view ? page.StackView.view.pop() : undefined
            }
            NicknameText {
                objectName: "group-chat-title"
                Layout.fillWidth: true
                horizontalAlignment: Localization.rightToLeft ? Text.AlignRight : Text.AlignLeft
                nickname: chatModel.title
                maximumLineCount: 1
                elide: Text.ElideRight
                font.pixelSize: Math.round(20 * Theme.textScale)
                HoverHandler { id: titleHover }
                ToolTip.text: chatModel.titleTooltip
                ToolTip.visible: titleHover.hovered
            }
            ToolButton {
                objectName: "group-chat-members"
                visible: chatModel.exists
                contentItem: Icon { name: "group" }
                ToolTip.text: Localization.texts.groupMembers
                // A page pushed over this one leaves the button hovered; its tip goes with the page.
                ToolTip.visible: hovered && (!page.StackView.view || page.StackView.status === StackView.Active)
                Accessible.name: Localization.texts.groupMembers
                onClicked: membersDialog.show()
            }
            ToolButton {
                id: menuButton
                objectName: "group-chat-menu"
                visible: chatModel.accepted
                contentItem: Icon { name: "more_vert" }
                ToolTip.text: Localization.texts.messageActions
                ToolTip.visible: hovered && !groupMenu.visible && (!page.StackView.view || page.StackView.status === StackView.Active)
                Accessible.name: Localization.texts.messageActions
                onClicked: groupMenu.openFrom(menuButton, menuButton.height)
            }
        }
    }

    AppMenu {
        id: groupMenu
        objectName: "group-chat-menu-popup"
        MenuItem {
            objectName: "group-menu-talkie"
            visible: chatModel.talkieShown
            height: visible ? implicitHeight : 0
            text: Localization.texts.talkieTitle
            contentItem: IconTextContent { iconName: "mic"; centred: false }
            onTriggered: {
                page.forceActiveFocus()
                chatModel.talkie(page)
            }
        }
        MenuItem {
            objectName: "group-menu-meeting"
            visible: chatModel.meetingShown
            height: visible ? implicitHeight : 0
            text: Localization.texts.groupMeetingPoint
            contentItem: IconTextContent { iconName: "location_on"; centred: false }
            onTriggered: chatModel.meeting(page)
        }
        MenuItem {
            objectName: "group-menu-leave"
            text: Localization.texts.groupLeave
            contentItem: IconTextContent { iconName: "reply"; centred: false }
            Material.foreground: Theme.colors.error
            onTriggered: chatModel.leave(page)
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ListView {
            id: list
            objectName: "group-chat-list"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.maximumWidth: 900
            Layout.alignment: Qt.AlignHCenter
            clip: true
            // Newest at the bottom: the list runs from its end.
            verticalLayoutDirection: ListView.BottomToTop
            model: chatModel.rows
            cacheBuffer: 400
            // How far the list is from its newest message.
            onContentYChanged: chatModel.scrollOffset = Math.max(0, (originY + contentHeight) - (contentY + height))
            header: Column {
                objectName: "group-chat-notices"
                width: list.width
                spacing: 6
                topPadding: 6
                bottomPadding: 6
                Repeater {
                    model: chatModel.notices
                    Label {
                        objectName: "group-chat-notice-" + index
                        x: 16
                        width: parent.width - 32
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        text: modelData
                        font.pixelSize: 13
                        color: Theme.colors.onSurfaceVariant
                    }
                }
            }
            delegate: GroupBubble {
                required property var modelData
                width: ListView.view.width
                page: chatModel
                messageId: modelData.id
                revision: chatModel.revision
            }
        }

        Rectangle {
            objectName: "group-chat-input-area"
            Layout.fillWidth: true
            Layout.preferredHeight: composer.implicitHeight + 16
            color: Theme.colors.surface
            MessageComposer {
                id: composer
                anchors.verticalCenter: parent.verticalCenter
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(parent.width - 16, 900)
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
                hasAttach: chatModel.attachShown
                hasRecord: false
                isAttaching: chatModel.attaching
                isSending: chatModel.sending
                inputEnabled: chatModel.postingAllowed
                onSend: chatModel.send()
                onAttach: chatModel.attachFile()
                onExpress: chatModel.express(composer)
            }
        }
    }

    AppDialog {
        id: membersDialog
        objectName: "group-members-dialog"
        property var members: []
        property string invited
        function show() {
            members = chatModel.members()
            invited = chatModel.invitedLine()
            open()
        }
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(480, parent ? parent.width - 32 : 480)
        modal: true
        title: Localization.texts.groupMembers
        contentItem: ScrollView {
            implicitHeight: Math.min(membersColumn.implicitHeight, 400)
            Column {
                id: membersColumn
                width: membersDialog.availableWidth
                spacing: 6
                Label {
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: Localization.texts.groupConsent
                    color: Theme.colors.onSurfaceVariant
                }
                Repeater {
                    model: membersDialog.members
                    RowLayout {
                        objectName: "group-member-" + modelData.id
                        width: membersColumn.width
                        Icon {
                            name: modelData.owner ? "star" : "person"
                            Accessible.ignored: true
                        }
                        NicknameText {
                            Layout.fillWidth: true
                            nickname: modelData.name
                            // A name starts where the row does, whatever its own direction.
                            horizontalAlignment: Localization.rightToLeft ? Text.AlignRight : Text.AlignLeft
                            elide: Text.ElideRight
                        }
                        ToolButton {
                            id: memberMenuButton
                            objectName: "group-member-menu-" + modelData.id
                            Accessible.name: ToolTip.text
                            visible: modelData.blockable
                            contentItem: Icon { name: "more_vert" }
                            ToolTip.text: Localization.texts.messageActions
                            ToolTip.visible: hovered
                            onClicked: memberMenu.openFrom(memberMenuButton, memberMenuButton.height)
                            AppMenu {
                                id: memberMenu
                                objectName: "group-member-actions"
                                MenuItem {
                                    objectName: "group-member-block-" + modelData.id
                                    text: Localization.texts.block_user
                                    onTriggered: {
                                        membersDialog.close()
                                        chatModel.block(page, modelData.id)
                                    }
                                }
                            }
                        }
                    }
                }
                Label {
                    objectName: "group-members-invited"
                    visible: membersDialog.invited.length > 0
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: membersDialog.invited
                    textFormat: Text.PlainText
                }
            }
        }
        footer: DialogButtonBox {
            Button {
                objectName: "group-members-close"
                flat: true
                text: Localization.texts.close
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
        }
    }
}
