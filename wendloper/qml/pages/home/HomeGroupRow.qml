import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// A private group in the conversation list: avatar, name, the last message or member count, the
// time of the last visible message and the unread badge. Tapping opens the conversation.
ItemDelegate {
    id: row
    Accessible.name: row.entry.name || ""
    focusPolicy: Qt.StrongFocus
    property var entry: ({})
    implicitHeight: visible ? Math.max(72, content.implicitHeight + 16) : 0
    height: implicitHeight
    background: Rectangle { color: Theme.background }
    contentItem: RowLayout {
        id: content
        spacing: 12
        Rectangle {
            Layout.preferredWidth: 40
            Layout.preferredHeight: 40
            radius: 20
            color: Theme.colors.primaryContainer
            Icon {
                anchors.centerIn: parent
                name: "group"
                font.pixelSize: 18
                Accessible.ignored: true
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            NicknameText {
                Layout.fillWidth: true
                nickname: row.entry.name || ""
                maximumLineCount: 1
                elide: Text.ElideRight
                font.pixelSize: 16
                font.weight: Font.Medium
            }
            Label {
                objectName: "group-row-subtitle"
                Layout.fillWidth: true
                text: row.entry.subtitle || ""
                textFormat: Text.PlainText
                // Set, so that a mirrored row turns it (a Latin preview would stay on the left).
                horizontalAlignment: Text.AlignLeft
                maximumLineCount: 1
                elide: Text.ElideRight
                color: Theme.colors.onSurfaceVariant
            }
        }
        ColumnLayout {
            spacing: 4
            Label {
                objectName: "group-row-time"
                Layout.alignment: Qt.AlignRight
                visible: text.length > 0
                text: row.entry.activityText || ""
                font.pixelSize: 12
                color: Theme.colors.onSurfaceVariant
            }
            Rectangle {
                Layout.alignment: Qt.AlignRight
                visible: (row.entry.unreadCount || 0) > 0
                radius: height / 2
                color: Theme.colors.primary
                implicitHeight: 20
                implicitWidth: Math.max(20, count.implicitWidth + 10)
                Accessible.role: Accessible.StaticText
                Accessible.name: row.entry.unreadLabel || ""
                Label {
                    id: count
                    anchors.centerIn: parent
                    text: String(row.entry.unreadCount || 0)
                    font.pixelSize: 11
                    color: Theme.colors.onPrimary
                    Accessible.ignored: true
                }
            }
        }
    }
}
