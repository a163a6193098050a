import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// A pending pairing request: title row, code, hint, failure and waiting lines, and the buttons
// that answer it. Every decision is the card model's.
Pane {
    id: card
    objectName: "pairing-card"
    property alias model: cardModel
    // Set by a list: the row naming a pending request of the transport (see showListed).
    property var request: null
    property bool showCode: true
    property bool showActions: true
    property bool showHeader: true
    function relist() {
        if (request) {
            cardModel.showListed(Object.assign({}, request, {showCode: showCode, showActions: showActions,
                                                             showHeader: showHeader}))
        }
    }
    onRequestChanged: relist()
    Component.onCompleted: relist()
    padding: 16
    implicitHeight: column.implicitHeight + topPadding + bottomPadding
    Material.elevation: 1
    Material.background: Theme.colors.surface

    PairingCardModel {
        id: cardModel
        objectName: "pairingCardModel"
        context: card
        labelFont: labelProbe.font
        rightToLeft: Localization.rightToLeft
        actionsWidth: column.width
    }

    // The large label style at the text scale in force, which the button row is measured in.
    Label {
        id: labelProbe
        visible: false
        font.pixelSize: Math.round(14 * Theme.textScale)
        font.weight: Theme.labelLargeWeight
    }

    ColumnLayout {
        id: column
        width: card.availableWidth
        spacing: 12

        RowLayout {
            objectName: "pairing-card-header"
            visible: cardModel.header
            Layout.fillWidth: true
            spacing: 8
            UserAvatar {
                objectName: "pairing-card-avatar"
                visible: cardModel.avatar
                Layout.alignment: Qt.AlignTop
                // A placeholder device of the peer: its id and nickname, nothing else known yet.
                device: ({ id: cardModel.peerId, username: cardModel.nickname })
                size: 20
                Accessible.ignored: true
            }
            Label {
                objectName: "pairing-card-title"
                Layout.fillWidth: true
                text: cardModel.title
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                maximumLineCount: cardModel.titleMaxLines > 0 ? cardModel.titleMaxLines : 1000
                elide: Text.ElideRight
                font.pixelSize: Math.round(16 * Theme.textScale)
                font.weight: Font.Medium
                color: Theme.textColor
            }
        }

        TextEdit {
            objectName: "pairing-card-code"
            visible: cardModel.code
            Layout.fillWidth: true
            Layout.minimumHeight: 48
            text: cardModel.codeText
            readOnly: true
            selectByMouse: true
            textFormat: TextEdit.PlainText
            horizontalAlignment: TextEdit.AlignHCenter
            verticalAlignment: TextEdit.AlignVCenter
            font.pixelSize: Math.round(32 * Theme.textScale)
            font.weight: Font.DemiBold
            font.letterSpacing: 4
            color: Theme.textColor
            Accessible.role: Accessible.StaticText
            Accessible.name: cardModel.spokenCode
        }

        Label {
            objectName: "pairing-card-hint"
            visible: cardModel.hintLine
            Layout.fillWidth: true
            text: cardModel.hint
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: Math.round(14 * Theme.textScale)
            color: Theme.colors.onSurfaceVariant
        }

        Label {
            objectName: "pairing-card-failure"
            visible: cardModel.failure
            Layout.fillWidth: true
            text: Localization.texts.contactUnavailable
            wrapMode: Text.Wrap
            font.pixelSize: Math.round(14 * Theme.textScale)
            color: Theme.colors.error
        }

        Label {
            objectName: "pairing-card-waiting"
            visible: cardModel.waitingLine
            Layout.fillWidth: true
            text: Localization.texts.pairingWaiting
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: Math.round(14 * Theme.textScale)
            color: Theme.colors.onSurfaceVariant
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        // Block, Ignore and start conversation, in a row while they fit.
        GridLayout {
            id: conversationActions
            objectName: "pairing-conversation-actions"
            readonly property bool stacked: cardModel.actionsStacked
            visible: cardModel.actions === PairingActions.Conversation
            Layout.fillWidth: true
            columns: stacked ? 1 : 4
            rowSpacing: 8
            columnSpacing: 8
            Item {
                visible: !conversationActions.stacked
                Layout.fillWidth: true
            }
            Button {
                objectName: "pairing-action-block"
                Layout.fillWidth: conversationActions.stacked
                Layout.minimumWidth: 48
                Layout.minimumHeight: 48
                flat: true
                font: labelProbe.font
                text: Localization.texts.block_user
                onClicked: cardModel.startBlock()
            }
            Button {
                objectName: "pairing-action-ignore"
                Layout.fillWidth: conversationActions.stacked
                Layout.minimumWidth: 48
                Layout.minimumHeight: 48
                flat: true
                font: labelProbe.font
                text: Localization.texts.ignoreConversation
                onClicked: cardModel.reject()
            }
            ConsentAction {
                objectName: "pairing-action-start"
                Layout.fillWidth: conversationActions.stacked
                Layout.minimumWidth: 48
                Layout.minimumHeight: 48
                label: Localization.texts.startConversation
                action: cardModel.acceptAction
                fill: conversationActions.stacked
            }
        }

        ConsentAction {
            objectName: "pairing-card-start"
            visible: cardModel.actions === PairingActions.List && cardModel.consentAction
            Layout.fillWidth: true
            label: Localization.texts.startConversation
            action: cardModel.acceptAction
        }

        // Declared from the end: the row starts with its first button at the start side.
        Flow {
            objectName: "pairing-card-buttons"
            visible: cardModel.actions === PairingActions.List
            Layout.fillWidth: true
            spacing: 8
            layoutDirection: Qt.RightToLeft
            FilledButton {
                objectName: "pairing-card-match"
                visible: cardModel.compareButtons
                height: Math.max(48, implicitHeight)
                font: labelProbe.font
                text: Localization.texts.verificationMatch
                onClicked: cardModel.confirm()
            }
            Button {
                objectName: "pairing-card-mismatch"
                visible: cardModel.compareButtons
                height: Math.max(48, implicitHeight)
                flat: true
                font: labelProbe.font
                text: Localization.texts.verificationMismatch
                background: Rectangle {
                    implicitHeight: 48
                    radius: Theme.buttonRadius
                    color: "transparent"
                    border.color: Theme.colors.outline
                }
                onClicked: cardModel.startMismatch()
            }
            Button {
                objectName: "pairing-card-block"
                visible: cardModel.block
                height: Math.max(48, implicitHeight)
                flat: true
                font: labelProbe.font
                text: Localization.texts.block_user
                onClicked: cardModel.startBlock()
            }
            Button {
                objectName: "pairing-card-reject"
                height: Math.max(48, implicitHeight)
                flat: true
                font: labelProbe.font
                text: Localization.texts[cardModel.rejectKey] || ""
                onClicked: cardModel.reject()
            }
        }

        // Why this request?, folded; its state outlives the card's rebuilds.
        ColumnLayout {
            objectName: "pairing-card-why"
            visible: cardModel.explanation
            Layout.fillWidth: true
            spacing: 4
            ItemDelegate {
                objectName: "pairing-card-why-toggle"
                focusPolicy: Qt.StrongFocus
                Layout.fillWidth: true
                text: Localization.texts.whyConversationRequest
                contentItem: IconTextContent { iconName: cardModel.explanationOpen ? "expand_less" : "expand_more"; iconAfter: true }
                onClicked: cardModel.explanationOpen = !cardModel.explanationOpen
            }
            Label {
                objectName: "pairing-card-why-text"
                visible: cardModel.explanationOpen
                Layout.fillWidth: true
                text: cardModel.hint
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: Math.round(14 * Theme.textScale)
                color: Theme.colors.onSurfaceVariant
            }
        }
    }
}
