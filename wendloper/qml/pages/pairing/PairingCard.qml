// stand-in until the real card lands
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// One pending pairing request: who asks, and the code when it is shown.
Pane {
    id: card

    property var request: ({})
    property bool showCode: true
    property bool showActions: true
    property bool showHeader: true

    padding: 12
    background: Rectangle {
        radius: 12
        color: Theme.colors.surfaceContainerLow
    }

    ColumnLayout {
        width: parent.width
        NicknameText {
            objectName: "pairing-card-name"
            Layout.fillWidth: true
            visible: card.showHeader
            nickname: card.request.name || ""
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: Theme.textColor
        }
        Label {
            visible: card.showCode && (card.request.code || "").length > 0
            text: card.request.code || ""
            textFormat: Text.PlainText
            font.pixelSize: 24
            color: Theme.textColor
        }
    }
}
