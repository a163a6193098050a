import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// The private Bitchat conversations on the home conversation list, under the room tile, one
// page at a time; nothing at all while the private history cannot be read.
ColumnLayout {
    id: threads
    objectName: "bitchat-private-threads"

    property bool active: false
    property bool routeCurrent: true
    property string query: ""
    readonly property bool shown: threadsModel.shown
    readonly property alias model: threadsModel

    visible: threadsModel.shown
    spacing: 0

    BitchatPrivateThreadsModel {
        id: threadsModel
        active: threads.active
        routeCurrent: threads.routeCurrent
        query: threads.query
    }
    Component.onCompleted: threadsModel.begin()
    Component.onDestruction: threadsModel.dispose()

    Button {
        objectName: "bitchat-threads-retry"
        Layout.alignment: Qt.AlignHCenter
        flat: true
        visible: threadsModel.loadFailed
        text: Localization.texts.retryAction
        onClicked: threadsModel._changed()
    }

    Repeater {
        model: threadsModel.rows
        delegate: ItemDelegate {
            id: row
            objectName: modelData.key
            focusPolicy: Qt.StrongFocus
            Layout.fillWidth: true
            Accessible.role: Accessible.Button
            Accessible.name: modelData.title
            onClicked: threadsModel.tap(modelData.key, modelData.generation, row)
            contentItem: RowLayout {
                spacing: 16
                Icon {
                    Layout.minimumWidth: 40
                    name: "chat"
                    font.pixelSize: 22
                    color: Theme.colors.primary
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    NicknameText {
                        objectName: modelData.key + "-title"
                        Layout.fillWidth: true
                        nickname: modelData.title
                        elide: Text.ElideRight
                        font.pixelSize: Math.round(16 * Theme.textScale)
                    }
                    Label {
                        objectName: modelData.key + "-subtitle"
                        Layout.fillWidth: true
                        text: modelData.subtitle
                        textFormat: Text.PlainText
                        horizontalAlignment: Text.AlignLeft
                        font.pixelSize: Math.round(14 * Theme.textScale)
                        color: Theme.colors.onSurfaceVariant
                    }
                    Label {
                        objectName: modelData.key + "-preview"
                        Layout.fillWidth: true
                        visible: modelData.preview.length > 0
                        text: modelData.preview
                        // Peer text: never read as markup.
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        maximumLineCount: 2
                        elide: Text.ElideRight
                        LayoutMirroring.enabled: false
                        horizontalAlignment: modelData.previewRightToLeft !== row.mirrored ? Text.AlignRight : Text.AlignLeft
                        font.pixelSize: Math.round(14 * Theme.textScale)
                        color: Theme.colors.onSurfaceVariant
                    }
                }
                Icon {
                    name: "chevron_right"; directional: true
                    font.pixelSize: 22
                    color: Theme.colors.onSurfaceVariant
                }
            }
        }
    }

    RowLayout {
        Layout.alignment: Qt.AlignHCenter
        visible: threadsModel.hasNext || threadsModel.hasFirst
        Button {
            objectName: "bitchat-threads-first"
            flat: true
            visible: threadsModel.hasFirst
            text: Localization.texts.firstPage
            onClicked: threadsModel.firstPage()
        }
        Button {
            objectName: "bitchat-threads-next"
            flat: true
            visible: threadsModel.hasNext
            text: Localization.texts.nextPage
            onClicked: threadsModel.nextPage()
        }
    }
}
