import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// One in-person request: the six-digit code both devices show and the two answers.
Rectangle {
    id: card
    property string name
    property string code
    property bool waiting: false
    property bool failed: false
    signal match()
    signal differ()

    implicitHeight: column.implicitHeight + 32
    radius: 12
    color: Theme.colors.surfaceContainerLow

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 16
        spacing: 8
        NicknameText {
            objectName: "code-card-name"
            Layout.fillWidth: true
            nickname: card.name
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: Theme.textColor
            font.pixelSize: 16
        }
        Label {
            objectName: "code-card-code"
            Layout.alignment: Qt.AlignHCenter
            text: card.code
            textFormat: Text.PlainText
            font.pixelSize: Math.round(34 * Theme.textScale)
            font.letterSpacing: 6
            color: Theme.colors.primary
            LayoutMirroring.enabled: false
        }
        Label {
            objectName: "code-card-waiting"
            visible: card.waiting
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: Localization.texts.pairingWaiting
            color: Theme.colors.onSurfaceVariant
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 12
            visible: !card.waiting
            Button {
                objectName: "code-card-differ"
                flat: true
                text: Localization.texts.verificationMismatch
                onClicked: card.differ()
            }
            FilledButton {
                objectName: "code-card-match"
                text: Localization.texts.verificationMatch
                onClicked: card.match()
            }
        }
    }
}
