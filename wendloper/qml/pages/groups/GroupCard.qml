import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// One group of the groups page: name, unread badge, members or "Inactive group", the preview and
// the time of the newest message. The whole card opens the conversation.
ItemDelegate {
    id: card
    focusPolicy: Qt.StrongFocus
    Accessible.name: card.entry.name || ""
    property var entry: ({})
    objectName: "group-card-" + (entry.id || "")
    padding: 12
    background: Rectangle {
        radius: 12
        color: Theme.colors.surfaceContainerLow
        border.width: 1
        border.color: Theme.colors.outlineVariant
    }
    contentItem: ColumnLayout {
        spacing: 4
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Icon {
                name: "group"
                font.pixelSize: 20
                color: Theme.colors.primary
                Accessible.ignored: true
            }
            NicknameText {
                objectName: "group-card-name"
                Layout.fillWidth: true
                nickname: card.entry.name || ""
                maximumLineCount: 2
                wrapMode: Text.Wrap
                elide: Text.ElideRight
                font.pixelSize: Math.round(16 * Theme.textScale)
                font.weight: Font.Medium
            }
            Label {
                objectName: "group-card-time"
                visible: text.length > 0
                text: card.entry.timeText || ""
                textFormat: Text.PlainText
                font.pixelSize: 12
                color: Theme.colors.onSurfaceVariant
            }
            Rectangle {
                objectName: "group-card-badge"
                visible: (card.entry.unread || 0) > 0
                radius: height / 2
                color: Theme.colors.primary
                implicitHeight: 22
                implicitWidth: Math.max(22, badgeText.implicitWidth + 12)
                Accessible.role: Accessible.StaticText
                Accessible.name: card.entry.unreadLabel || ""
                Label {
                    id: badgeText
                    anchors.centerIn: parent
                    text: String(card.entry.unread || 0)
                    font.pixelSize: 12
                    color: Theme.colors.onPrimary
                    Accessible.ignored: true
                }
            }
        }
        Label {
            objectName: "group-card-second"
            Layout.fillWidth: true
            text: card.entry.secondLine || ""
            textFormat: Text.PlainText
            color: Theme.colors.onSurfaceVariant
        }
        Label {
            objectName: "group-card-preview"
            Layout.fillWidth: true
            visible: text.length > 0
            text: card.entry.preview || ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
        }
    }
}
