import QtQuick
import QtQuick.Controls
import Wendloper

// The least bubble of one message: its side, corners, colours, text and time.
Item {
    id: bubble
    property var row: ({})
    readonly property bool outgoing: row.outgoing === true
    implicitHeight: body.implicitHeight + 8

    Rectangle {
        id: body
        objectName: "bubble-" + (bubble.row.uniqueId || "")
        // Outgoing messages sit at the end of the reading direction.
        anchors.right: bubble.outgoing ? parent.right : undefined
        anchors.left: bubble.outgoing ? undefined : parent.left
        anchors.rightMargin: 12
        anchors.leftMargin: 12
        width: Math.min(bubble.width * 0.75, Math.max(text.implicitWidth, time.implicitWidth) + 24)
        implicitHeight: column.implicitHeight + 16
        radius: 16
        color: bubble.outgoing ? Theme.palette.sentBubble : Theme.colors.surfaceContainerHighest
        // The corner towards the sender's side is sharp.
        Rectangle {
            width: 16
            height: 16
            color: parent.color
            anchors.bottom: parent.bottom
            anchors.right: bubble.outgoing ? parent.right : undefined
            anchors.left: bubble.outgoing ? undefined : parent.left
        }
        Column {
            id: column
            x: 12
            y: 8
            width: parent.width - 24
            spacing: 2
            Label {
                id: text
                objectName: "bubble-text"
                width: parent.width
                text: bubble.row.text || ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: bubble.outgoing ? Theme.palette.onSentBubble : Theme.textColor
            }
            Repeater {
                model: bubble.row.sosUpdates || []
                Label {
                    objectName: "bubble-sos-update"
                    width: column.width
                    text: modelData
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.italic: true
                    color: bubble.outgoing ? Theme.palette.onSentBubble : Theme.textColor
                }
            }
            Label {
                id: time
                objectName: "bubble-time"
                anchors.right: parent.right
                text: bubble.row.time || ""
                textFormat: Text.PlainText
                font.pixelSize: 11
                color: bubble.outgoing ? Theme.palette.onSentBubble : Theme.colors.onSurfaceVariant
            }
        }
    }
}
