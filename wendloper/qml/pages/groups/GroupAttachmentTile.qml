import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// A group file or voice clip inside its bubble: icon, name, size, status line and, while the
// file is incomplete, its progress. The whole tile opens a completed file.
Item {
    id: tile
    objectName: "group-tile-" + tileModel.messageId
    property alias page: tileModel.page
    property alias messageId: tileModel.messageId
    property alias mine: tileModel.mine
    property color textColor: "black"
    readonly property alias model: tileModel
    implicitHeight: Math.max(56, content.implicitHeight + 8)
    implicitWidth: 240

    GroupAttachmentTileModel {
        id: tileModel
        objectName: "group-tile-model"
    }

    ColumnLayout {
        id: content
        width: parent.width
        y: 4
        spacing: 2
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Icon {
                name: tileModel.voice ? "mic" : "description"
                font.pixelSize: 24
                color: tile.textColor
                Accessible.ignored: true
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 0
                Label {
                    objectName: "group-tile-title"
                    Layout.fillWidth: true
                    text: tileModel.title
                    textFormat: Text.PlainText
                    horizontalAlignment: Text.AlignLeft
                    font.weight: Font.DemiBold
                    wrapMode: Text.Wrap
                    maximumLineCount: 3
                    elide: Text.ElideRight
                    color: tile.textColor
                    HoverHandler { id: titleHover }
                    ToolTip.text: tileModel.tooltip
                    ToolTip.visible: titleHover.hovered
                }
                Label {
                    objectName: "group-tile-size"
                    text: tileModel.size
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: tile.textColor
                }
                Label {
                    objectName: "group-tile-status"
                    text: tileModel.status
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: tile.textColor
                }
            }
        }
        ProgressBar {
            objectName: "group-tile-progress"
            Layout.fillWidth: true
            visible: tileModel.progressShown
            value: tileModel.progress
            Material.accent: tile.textColor
            Accessible.name: tileModel.waitingLabel
            background: Rectangle {
                implicitHeight: 4
                color: Qt.rgba(tile.textColor.r, tile.textColor.g, tile.textColor.b, 0.15)
            }
        }
    }
    TapHandler {
        enabled: tileModel.tappable
        onTapped: tileModel.open()
    }
}
