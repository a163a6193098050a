// stand-in until the real card lands
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// One conversation row: name, last message and unread count; a tap opens the conversation.
ItemDelegate {
    id: card

    property var device: ({})
    property string ownName
    property bool compact: true
    property string preview
    property var lastActivity
    property int unreadCount: 0

    height: Math.max(72, implicitHeight)
    onClicked: opener.open(card.device)

    ConversationOpener {
        id: opener
    }

    contentItem: RowLayout {
        spacing: 16
        Rectangle {
            Layout.preferredWidth: 40
            Layout.preferredHeight: 40
            radius: 20
            color: Theme.colors.secondaryContainer
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            NicknameText {
                objectName: "device-card-name"
                Layout.fillWidth: true
                nickname: card.device.username || ""
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: Theme.textColor
                font.pixelSize: 16
            }
            Label {
                objectName: "device-card-preview"
                Layout.fillWidth: true
                visible: card.preview.length > 0
                text: card.preview
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                color: Theme.colors.onSurfaceVariant
            }
        }
        Label {
            visible: card.unreadCount > 0
            text: card.unreadCount
            color: Theme.colors.onPrimary
            padding: 4
            background: Rectangle {
                radius: height / 2
                color: Theme.colors.primary
            }
        }
    }
}
