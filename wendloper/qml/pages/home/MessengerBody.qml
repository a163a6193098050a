import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// The conversation list: request rows, the notice slot and the search field above one row per
// conversation, or the empty state. Every decision is the list model's.
ListView {
    id: list
    objectName: "messenger-body"

    property bool nearbyOnly: false
    property bool active: true
    property alias body: bodyModel

    MessengerBodyModel {
        id: bodyModel
        objectName: "messengerBodyModel"
        nearbyOnly: list.nearbyOnly
        onNewConversationSheetRequested: newSheet.open()
    }

    NewConversationSheet {
        id: newSheet
        objectName: "empty-new-conversation-sheet"
        groupsShown: bodyModel.groupCreationShown
        onClosedWith: function (choice) { bodyModel.newConversationClosed(choice) }
    }

    clip: true
    boundsBehavior: Flickable.DragOverBounds

    // A new list of entries puts a view back at its start: the reading position is carried over,
    // within the new list's length.
    Component.onCompleted: model = bodyModel.entries
    Connections {
        target: bodyModel
        function onChanged() { list.takeEntries() }
    }
    function takeEntries() {
        const kept = contentY - originY
        model = bodyModel.entries
        forceLayout()
        contentY = originY + Math.min(kept, Math.max(0, contentHeight - height))
    }

    header: ColumnLayout {
        width: list.width
        spacing: 0

        Repeater {
            model: bodyModel.requests
            delegate: Loader {
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.topMargin: 8
                sourceComponent: modelData.compare ? compareRow : pairingCard
                property var row: modelData
            }
        }

        Repeater {
            model: bodyModel.waves
            delegate: ItemDelegate {
                id: waveCard
                objectName: "wave-card-" + modelData.index
                focusPolicy: modelData.incoming ? Qt.StrongFocus : Qt.NoFocus
                Accessible.name: modelData.name
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.topMargin: 8
                height: Math.max(64, implicitHeight)
                // Only a received wave acts; a sent one is a plain card.
                hoverEnabled: modelData.incoming
                down: modelData.incoming ? pressed : false
                Accessible.role: modelData.incoming ? Accessible.Button : Accessible.StaticText
                onClicked: if (modelData.incoming) bodyModel.openWave(modelData.index)
                background: Rectangle {
                    radius: 12
                    color: Theme.colors.surfaceContainerLow
                }
                contentItem: RowLayout {
                    spacing: 12
                    SocialAvatar {
                        name: modelData.name
                        size: 20
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        NicknameText {
                            Layout.fillWidth: true
                            nickname: modelData.name
                            elide: Text.ElideRight
                        }
                        Label {
                            objectName: "wave-card-status-" + modelData.index
                            text: modelData.status
                            color: Theme.colors.onSurfaceVariant
                            font.weight: Font.Medium
                        }
                    }
                    Icon {
                        objectName: "wave-card-chevron-" + modelData.index
                        visible: modelData.incoming
                        name: "chevron_right"; directional: true
                        font.pixelSize: 24
                        color: Theme.colors.onSurfaceVariant
                    }
                }
            }
        }

        HomeNotice {
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.bottomMargin: 8
            body: bodyModel
        }

        Repeater {
            model: bodyModel.groupInvitations
            delegate: GroupInvitationCard {
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.bottomMargin: 8
                groupId: modelData
            }
        }

        AppTextField {
            id: search
            objectName: "conversation-search"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: 8
            visible: bodyModel.searchShown
            placeholderText: Localization.texts.searchConversations
            Accessible.name: Localization.texts.searchConversations
            text: bodyModel.searchText
            onTextEdited: bodyModel.searchText = text
        }

        ItemDelegate {
            objectName: "group-recovery-row"
            focusPolicy: Qt.StrongFocus
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.bottomMargin: 8
            visible: bodyModel.groupRecoveryShown
            text: Localization.texts.groupPartialRecovery
            contentItem: IconTextContent { iconName: "folder"; centred: false }
            onClicked: bodyModel.openGroups()
        }

        Binding {
            target: bodyModel
            property: "bitchatRows"
            value: !!(roomTile.item && roomTile.item.shown)
                   || !!(privateThreads.item && privateThreads.item.model.rows.length > 0)
                   || !!(peopleStrip.item && peopleStrip.item.shown && peopleStrip.item.model.people.length > 0)
        }

        // The public Bitchat room, on the conversations tab only.
        Loader {
            id: roomTile
            Layout.fillWidth: true
            active: !list.nearbyOnly
            Layout.preferredHeight: item && item.shown ? item.implicitHeight : 0
            sourceComponent: BitchatRoomTile {
                active: list.active
            }
        }

        // The one-time Bitchat notice, on the conversations tab; empty without a Bitchat mode runtime.
        Loader {
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            active: !list.nearbyOnly
            Layout.preferredHeight: item && item.shown ? item.implicitHeight : 0
            sourceComponent: BitchatInformationCard {
                active: list.active
            }
        }

        // The private Bitchat threads, under the room tile.
        Loader {
            id: privateThreads
            Layout.fillWidth: true
            active: !list.nearbyOnly
            Layout.preferredHeight: item && item.shown ? item.implicitHeight : 0
            sourceComponent: BitchatPrivateThreads {
                active: list.active
                query: bodyModel.searchText.toLowerCase()
            }
        }

        // The nearby Bitchat people, on the "Around me" list only; no people while a search is set.
        Loader {
            id: peopleStrip
            Layout.fillWidth: true
            active: list.nearbyOnly
            Layout.preferredHeight: item && item.shown ? item.implicitHeight : 0
            sourceComponent: BitchatPeople {
                active: list.active
                showPeople: bodyModel.searchText.length === 0
                query: bodyModel.searchText.toLowerCase()
            }
        }
    }

    delegate: ColumnLayout {
        width: list.width
        spacing: 0
        Loader {
            Layout.fillWidth: true
            property var entry: modelData
            sourceComponent: modelData.groupId !== undefined ? groupEntry : deviceEntry
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.leftMargin: 72
            Layout.rightMargin: 16
            Layout.preferredHeight: 1
            visible: index < list.count - 1
            color: Theme.colors.outline
            opacity: 0.3
        }
    }

    footer: Item {
        width: list.width
        height: bodyModel.emptyShown ? Math.max(empty.implicitHeight + 48, list.height - (list.headerItem ? list.headerItem.height : 0))
                                : (list.count > 0 ? 88 : 0)
        ColumnLayout {
            id: empty
            objectName: "conversation-empty"
            visible: bodyModel.emptyShown
            anchors.centerIn: parent
            width: parent.width - 48
            spacing: 12
            Icon {
                Layout.alignment: Qt.AlignHCenter
                name: "group"
                font.pixelSize: 64
                color: Theme.colors.primary
            }
            Label {
                objectName: "conversation-empty-title"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: Localization.texts[bodyModel.emptyTitleKey] || ""
                wrapMode: Text.Wrap
                font.pixelSize: 16
                font.weight: Font.Medium
                color: Theme.textColor
            }
            Label {
                objectName: "conversation-empty-hint"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: Localization.texts[bodyModel.emptyHintKey] || ""
                wrapMode: Text.Wrap
                color: Theme.colors.onSurfaceVariant
            }
            FilledButton {
                objectName: "conversation-empty-action"
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 4
                visible: bodyModel.emptyActionKey !== ""
                iconName: bodyModel.emptyActionKey === "inPersonAddTitle" ? "add" : "link"
                text: Localization.texts[bodyModel.emptyActionKey] || ""
                Accessible.name: Localization.texts[bodyModel.emptyActionKey] || ""
                onClicked: bodyModel.openEmptyAction()
            }
            Button {
                objectName: "conversation-empty-self-test"
                Layout.alignment: Qt.AlignHCenter
                visible: bodyModel.selfTestShown
                flat: true
                font.capitalization: Font.MixedCase
                text: Localization.texts.selfTestTitle
                onClicked: bodyModel.openSelfTest()
            }
        }
    }

    Component {
        id: deviceEntry
        DeviceCard {
            readonly property var entry: parent ? parent.entry : ({})
            objectName: entry.key || ""
            device: entry.device
            ownName: entry.ownName
            compact: entry.compact
            preview: entry.preview
            lastActivity: entry.lastActivity
            unreadCount: entry.unreadCount
        }
    }

    Component {
        id: groupEntry
        HomeGroupRow {
            entry: parent ? parent.entry : ({})
            objectName: entry.key || ""
            onClicked: bodyModel.openGroup(entry.groupId)
        }
    }

    Component {
        id: compareRow
        ItemDelegate {
            id: compare
            focusPolicy: Qt.StrongFocus
            Accessible.name: compare.row.title
            readonly property var row: parent ? parent.row : ({})
            objectName: "request-compare-" + row.index
            height: Math.max(56, implicitHeight)
            onClicked: bodyModel.openRequest(compare.row.index)
            background: Rectangle {
                radius: 12
                color: Theme.colors.surfaceContainerLow
            }
            contentItem: RowLayout {
                spacing: 12
                Icon {
                    name: "shield"
                    font.pixelSize: 20
                }
                Label {
                    Layout.fillWidth: true
                    text: compare.row.title
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    maximumLineCount: 3
                    elide: Text.ElideRight
                    color: Theme.textColor
                }
                Icon {
                    objectName: "request-chevron"
                    name: "chevron_right"; directional: true
                    font.pixelSize: 24
                    color: Theme.colors.onSurfaceVariant
                }
            }
        }
    }

    Component {
        id: pairingCard
        PairingCard {
            id: pairing
            readonly property var row: parent ? parent.row : ({})
            objectName: "request-card-" + row.index
            request: row
            showCode: row.showCode
            showActions: row.showActions
            showHeader: row.showHeader
        }
    }
}
