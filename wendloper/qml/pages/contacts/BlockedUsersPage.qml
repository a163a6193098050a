import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The blocked users, with the device the nearby list knows for each, and Unblock.
Page {
    id: page
    objectName: "blockedUsersPage"
    property alias model: pageModel
    property var result
    title: Localization.texts.blocked_users_title

    BlockedUsersPageModel {
        id: pageModel
        objectName: "blockedUsersModel"
    }
    Component.onCompleted: pageModel.begin()

    background: Rectangle { color: Theme.background }

    header: ToolBar {
        Material.background: Theme.colors.surface
        Material.foreground: Theme.textColor
        RowLayout {
            anchors.fill: parent
            ToolButton {
                objectName: "blockedUsersBack"
                contentItem: Icon { name: "arrow_back"; directional: true }
                Accessible.name: Localization.texts.close
                onClicked: page.StackView.view ? page.StackView.view.pop() : undefined
            }
            Label {
                Layout.fillWidth: true
                text: page.title
                font.pixelSize: Math.round(20 * Theme.textScale)
                elide: Text.ElideRight
            }
        }
    }

    Label {
        objectName: "noBlockedUsers"
        anchors.centerIn: parent
        width: Math.min(parent.width - 32, 760)
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        visible: list.count === 0
        text: Localization.texts.no_blocked_users
    }

    ListView {
        id: list
        objectName: "blockedUsersList"
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(parent.width, 760)
        clip: true
        model: pageModel.rows
        delegate: ItemDelegate {
            id: row
            required property var modelData
            objectName: "blocked-" + modelData.id
            focusPolicy: Qt.StrongFocus
            Accessible.name: modelData.name
            width: list.width
            contentItem: RowLayout {
                spacing: 12
                UserAvatar {
                    objectName: "blockedAvatar"
                    visible: row.modelData.found
                    device: row.modelData.device
                    size: 20
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    NicknameText {
                        objectName: "blockedTitle"
                        Layout.fillWidth: true
                        nickname: row.modelData.name
                        elide: Text.ElideRight
                        color: Theme.textColor
                    }
                    RowLayout {
                        objectName: "blockedDetails"
                        visible: row.modelData.found
                        spacing: 4
                        GenderMark {
                            objectName: "blockedGender"
                            mark: row.modelData.genderMark || 0
                        }
                        Label {
                            objectName: "blockedAge"
                            visible: (row.modelData.age || 0) > 0
                            text: row.modelData.age || ""
                            color: Theme.colors.onSurfaceVariant
                        }
                    }
                    Label {
                        objectName: "blockedId"
                        visible: row.modelData.found
                        text: "ID: " + row.modelData.id
                        textFormat: Text.PlainText
                        font.pointSize: 12
                        color: Theme.colors.onSurfaceVariant
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                    }
                }
                Button {
                    objectName: "unblock"
                    flat: true
                    text: Localization.texts.unblock
                    onClicked: pageModel.unblock(row.modelData.id)
                }
            }
        }
    }
}
