import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// A pending invitation: the group, who is invited, the consent text, the notice when the contact
// restriction keeps it closed, and Ignore and Join.
Rectangle {
    id: card
    property alias groupId: cardModel.groupId
    readonly property alias model: cardModel
    objectName: "group-invitation-" + cardModel.groupId
    radius: 12
    color: Theme.colors.surfaceContainerLow
    border.width: 1
    border.color: Theme.colors.outlineVariant
    implicitHeight: column.implicitHeight + 24

    GroupInvitationCardModel {
        id: cardModel
        objectName: "group-invitation-model"
    }

    ColumnLayout {
        id: column
        x: 12
        y: 12
        width: card.width - 24
        spacing: 8
        NicknameText {
            objectName: "group-invitation-name"
            Layout.fillWidth: true
            nickname: cardModel.name
            wrapMode: Text.Wrap
            font.pixelSize: Math.round(22 * Theme.textScale)
        }
        Label {
            text: Localization.texts.groupInvitees
            font.pixelSize: Math.round(14 * Theme.textScale)
            font.weight: Font.Medium
        }
        Label {
            objectName: "group-invitation-invitees"
            Layout.fillWidth: true
            text: cardModel.invitees
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }
        Label {
            Layout.fillWidth: true
            text: Localization.texts.groupConsent
            wrapMode: Text.Wrap
            color: Theme.colors.onSurfaceVariant
        }
        Label {
            objectName: "group-invitation-notice"
            Layout.fillWidth: true
            visible: text.length > 0
            text: cardModel.notice
            wrapMode: Text.Wrap
            color: Theme.colors.error
        }
        Flow {
            Layout.fillWidth: true
            spacing: 8
            Button {
                objectName: "group-invitation-ignore"
                flat: true
                enabled: cardModel.ignoreEnabled
                text: Localization.texts.ignoreConversation
                onClicked: cardModel.decide(false)
            }
            FilledButton {
                objectName: "group-invitation-join"
                enabled: cardModel.joinEnabled
                text: cardModel.deciding ? "\u2026" : Localization.texts.groupJoin
                onClicked: cardModel.decide(true)
            }
        }
    }
}
