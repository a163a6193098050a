import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// One public post on the "Around me" page. Every text that comes from a peer is plain text;
// every decision is the card model's.
Rectangle {
    id: card
    property QtObject page
    property string postId
    readonly property var v: cardModel.view
    readonly property color textColor: v.tone === "alert" ? Theme.colors.onErrorContainer : Theme.textColor
    property alias areaCard: cardModel

    objectName: "area-card-" + postId
    implicitHeight: column.implicitHeight + 24
    radius: 12
    color: v.tone === "alert" ? Theme.colors.errorContainer
                              : (v.tone === "ended" ? Theme.colors.surfaceContainerLow : Theme.colors.surface)
    opacity: v.tone === "ended" ? 0.75 : 1
    border.width: 1
    border.color: Theme.colors.outline

    AreaCardModel {
        id: cardModel
        objectName: "areaCardModel-" + card.postId
        page: card.page
        postId: card.postId
        screen: card
    }

    Column {
        id: column
        x: 12
        y: 12
        width: card.width - 24
        spacing: 6

        RowLayout {
            width: column.width
            spacing: 6
            Icon {
                objectName: "area-card-symbol"
                visible: (card.v.headerSymbol || "").length > 0
                name: card.v.headerSymbol === "sos" ? "sos" : "warning"
                textFormat: Text.PlainText
                font.pixelSize: 18
                color: card.textColor
            }
            NicknameText {
                objectName: "area-card-author"
                Layout.fillWidth: true
                nickname: card.v.authorName || ""
                // A name starts where the row does, whatever its own direction.
                horizontalAlignment: Localization.rightToLeft ? Text.AlignRight : Text.AlignLeft
                textFormat: Text.PlainText
                maximumLineCount: 2
                wrapMode: Text.Wrap
                elide: Text.ElideRight
                font.weight: Font.DemiBold
                color: card.textColor
            }
            ToolButton {
                id: menuButton
                objectName: "area-card-menu"
                enabled: card.v.menuEnabled === true
                contentItem: Icon { name: "more_vert" }
                ToolTip.visible: hovered
                ToolTip.text: card.v.menuTooltip || ""
                Accessible.name: card.v.menuTooltip || ""
                onClicked: menu.openFrom()
                AppMenu {
                    id: menu
                    objectName: "area-card-actions"
                    Repeater {
                        model: cardModel.menuActions
                        MenuItem {
                            objectName: "area-action-" + modelData.value
                            text: modelData.label
                            onTriggered: cardModel.act(modelData.value)
                        }
                    }
                }
            }
        }
        Label {
            objectName: "area-card-flagged"
            visible: (card.v.flagged || "").length > 0
            width: column.width
            text: card.v.flagged || ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.italic: true
            color: card.textColor
        }
        Label {
            objectName: "area-card-sos"
            visible: (card.v.sosTitle || "").length > 0
            text: card.v.sosTitle || ""
            textFormat: Text.PlainText
            font.pixelSize: 28
            font.weight: Font.Bold
            color: card.textColor
        }
        RowLayout {
            visible: (card.v.aidHeading || "").length > 0
            width: column.width
            spacing: 8
            Icon {
                objectName: "aid-icon-" + card.postId
                visible: name.length > 0
                name: card.v.aidIcon || ""
                font.pixelSize: 20
                color: card.textColor
                Accessible.ignored: true
            }
            Label {
                objectName: "aid-heading-" + card.postId
                Layout.fillWidth: true
                text: card.v.aidHeading || ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.weight: Font.DemiBold
                color: card.textColor
            }
        }
        Label {
            objectName: "aid-state-" + card.postId
            visible: (card.v.aidState || "").length > 0
            width: column.width
            text: card.v.aidState || ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: card.textColor
        }
        Button {
            objectName: "area-card-show-again"
            visible: (card.v.showAgain || "").length > 0
            flat: true
            text: card.v.showAgain || ""
            onClicked: cardModel.reveal()
        }
        ExpressMarker {
            objectName: "area-card-express"
            visible: !card.v.hidden && card.v.express === true
            text: card.v.expressLabel || ""
            markerColor: card.textColor
        }
        TextEdit {
            objectName: "area-card-text"
            visible: !card.v.hidden && (card.v.body || "").length > 0
            width: column.width
            text: card.v.body || ""
            // Under a mirrored layout the body starts where the card reads, whatever its script.
            Binding on horizontalAlignment {
                when: Localization.rightToLeft
                value: TextEdit.AlignLeft
            }
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            font.pixelSize: 16
            color: card.textColor
            selectionColor: Theme.colors.primary
            selectedTextColor: Theme.colors.onPrimary
        }
        Button {
            objectName: "area-card-voice"
            visible: (card.v.voiceLabel || "").length > 0
            text: (card.v.voiceLabel || "")
            contentItem: IconTextContent { iconName: "play_arrow" }
            onClicked: cardModel.openVoice()
        }
        LocationPointCard {
            objectName: "area-card-location"
            visible: card.v.hasLocation === true
            width: column.width
            location: cardModel.location
            textColor: card.textColor
            onOpenMap: cardModel.openLocationInMaps()
            onCopy: cardModel.copyLocation()
        }
        Label {
            objectName: "area-card-delayed"
            visible: (card.v.delayedHint || "").length > 0
            width: column.width
            text: card.v.delayedHint || ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: card.textColor
        }
        Label {
            objectName: "area-card-received"
            width: column.width
            text: card.v.received || ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: card.v.tone === "alert" ? card.textColor : Theme.colors.onSurfaceVariant
        }
        Repeater {
            objectName: "area-card-updates"
            model: card.v.hidden ? [] : (card.v.updates || [])
            AuthorUpdateView {
                objectName: "area-update-" + index
                width: column.width
                entry: modelData
                textColor: card.textColor
            }
        }
        Button {
            objectName: "aid-reply-" + card.postId
            visible: card.v.replyShown === true
            enabled: card.v.replyEnabled === true
            text: (card.v.replyLabel || "")
            contentItem: IconTextContent { iconName: "chat" }
            onClicked: cardModel.reply()
        }
        Label {
            objectName: "area-card-reply-hint"
            visible: (card.v.replyHint || "").length > 0
            width: column.width
            text: card.v.replyHint || ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: card.textColor
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Label {
            objectName: "area-card-relayed"
            visible: (card.v.relayedHint || "").length > 0
            width: column.width
            text: card.v.relayedHint || ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: card.textColor
        }
        Label {
            objectName: "area-card-custody"
            visible: (card.v.custodyLine || "").length > 0
            width: column.width
            text: card.v.custodyLine || ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: card.textColor
        }
    }
}
