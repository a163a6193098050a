import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Wendloper

// One group message: the author, the SOS or safety header, the quick-message marker, the meeting
// point title, the body or the attachment tile, the SOS updates, the delay note, the position,
// and the footer with the time, the delivery state and the actions button. Every decision comes
// from the bubble's model.
Item {
    id: bubble
    property alias page: bubbleModel.page
    property alias messageId: bubbleModel.messageId
    property alias revision: bubbleModel.revision
    readonly property alias model: bubbleModel
    readonly property bool mine: bubbleModel.mine
    readonly property color bubbleColor: bubbleModel.tone === GroupTone.Own ? Theme.colors.primary
                                         : bubbleModel.tone === GroupTone.Alarm ? Theme.colors.errorContainer
                                         : Theme.colors.surface
    readonly property color textColor: bubbleModel.tone === GroupTone.Own ? Theme.colors.onPrimary
                                       : bubbleModel.tone === GroupTone.Alarm ? Theme.colors.onErrorContainer
                                       : Theme.colors.onSurface
    implicitHeight: body.height + 8

    GroupBubbleModel {
        id: bubbleModel
        objectName: "group-bubble-model"
        onActionsReady: function (actions) {
            sheet.actions = actions
            sheet.open()
        }
        onInfoReady: function (title, lines, closeLabel) {
            infoDialog.title = title
            infoDialog.lines = lines
            infoDialog.closeLabel = closeLabel
            infoDialog.open()
        }
    }

    Rectangle {
        id: body
        objectName: "group-bubble-" + bubbleModel.messageId
        anchors.right: bubble.mine ? parent.right : undefined
        anchors.left: bubble.mine ? undefined : parent.left
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        y: 4
        width: Math.min(bubble.width * 0.85, 560)
        height: column.implicitHeight + 16
        radius: 16
        color: bubble.bubbleColor
        border.width: 1
        border.color: Theme.colors.outlineVariant
        Accessible.role: Accessible.Grouping
        Accessible.name: bubbleModel.bodyText

        TapHandler {
            acceptedButtons: Qt.RightButton
            onTapped: bubbleModel.openActions()
        }
        TapHandler {
            acceptedButtons: Qt.LeftButton
            onLongPressed: bubbleModel.openActions()
        }

        Column {
            id: column
            x: 12
            y: 8
            width: parent.width - 24
            spacing: 4
            NicknameText {
                objectName: "group-bubble-author"
                visible: !bubble.mine
                width: parent.width
                nickname: bubbleModel.author
                horizontalAlignment: Localization.rightToLeft ? Text.AlignRight : Text.AlignLeft
                elide: Text.ElideRight
                font.pixelSize: 13
                font.weight: Font.Medium
                color: bubbleModel.sos ? bubble.textColor : Theme.colors.primary
            }
            Row {
                visible: bubbleModel.headerTitle.length > 0
                width: parent.width
                spacing: 4
                Icon {
                    objectName: "group-bubble-header-icon"
                    name: bubbleModel.sos ? "sos" : "health_and_safety"
                    size: 18
                    color: bubble.textColor
                    anchors.verticalCenter: parent.verticalCenter
                    Accessible.ignored: true
                }
                Label {
                    objectName: "group-bubble-header"
                    text: bubbleModel.headerTitle
                    textFormat: Text.PlainText
                    font.weight: Font.Bold
                    color: bubble.textColor
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            ExpressMarker {
                objectName: "group-bubble-express"
                visible: bubbleModel.expressShown
                text: bubbleModel.expressLabel
                markerColor: bubble.textColor
            }
            Label {
                objectName: "group-bubble-meeting"
                visible: bubbleModel.meeting
                text: Localization.texts.groupMeetingPoint
                font.weight: Font.DemiBold
                color: bubble.textColor
            }
            Loader {
                objectName: "group-bubble-file"
                active: bubbleModel.hasAttachment
                visible: active
                width: column.width
                sourceComponent: GroupAttachmentTile {
                    page: bubbleModel.page
                    messageId: bubbleModel.messageId
                    mine: bubbleModel.mine
                    textColor: bubble.textColor
                }
            }
            TextEdit {
                objectName: "group-bubble-text"
                visible: bubbleModel.bodyShown
                width: column.width
                // Under a mirrored layout the body starts where the bubble reads, whatever its script.
                Binding on horizontalAlignment {
                    when: Localization.rightToLeft
                    value: TextEdit.AlignLeft
                }
                text: bubbleModel.bodyText
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                font.pixelSize: 16
                color: bubble.textColor
                selectionColor: Theme.colors.primary
                selectedTextColor: Theme.colors.onPrimary
            }
            Repeater {
                model: bubbleModel.updates
                AuthorUpdateView {
                    objectName: "group-bubble-update-" + index
                    width: column.width
                    entry: modelData
                    textColor: bubble.textColor
                }
            }
            Label {
                objectName: "group-bubble-delayed"
                visible: text.length > 0
                width: column.width
                text: bubbleModel.delayedText
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: bubble.textColor
            }
            LocationPointCard {
                objectName: "group-bubble-location"
                visible: bubbleModel.hasLocation
                width: column.width
                location: bubbleModel.location
                textColor: bubble.textColor
            }
            Row {
                anchors.right: parent.right
                spacing: 6
                Label {
                    objectName: "group-bubble-time"
                    anchors.verticalCenter: parent.verticalCenter
                    text: bubbleModel.timeText
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    color: bubble.textColor
                }
                Label {
                    objectName: "group-bubble-status"
                    anchors.verticalCenter: parent.verticalCenter
                    visible: text.length > 0
                    text: bubbleModel.footerStatus
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    color: bubble.textColor
                }
                ToolButton {
                    objectName: "group-bubble-actions-" + bubbleModel.messageId
                    width: 36
                    height: 36
                    contentItem: Icon { name: "more_horiz" }
                    Material.foreground: bubble.textColor
                    ToolTip.text: bubbleModel.actionsLabel
                    ToolTip.visible: hovered
                    Accessible.name: bubbleModel.actionsLabel
                    onClicked: bubbleModel.openActions()
                }
            }
        }
    }

    Drawer {
        id: sheet
        Overlay.modal: ModalScrim {}
        font.capitalization: Font.MixedCase
        objectName: "group-bubble-sheet"
        // Drawn here: the style's elevated sheet does not render offscreen and shows the page through.
        background: Rectangle {
            color: Theme.colors.surface
            radius: 16
            Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 16; color: parent.color }
        }
        property var actions: []
        parent: Overlay.overlay
        edge: Qt.BottomEdge
        width: Math.min(parent ? parent.width : 600, 600)
        x: parent ? (parent.width - width) / 2 : 0
        height: sheetColumn.implicitHeight + 24
        Column {
            id: sheetColumn
            width: parent.width
            y: 8
            Rectangle {
                // The drag handle.
                width: 32
                height: 4
                radius: 2
                color: Theme.colors.onSurfaceVariant
                anchors.horizontalCenter: parent.horizontalCenter
            }
            Item { width: 1; height: 8 }
            Repeater {
                model: sheet.actions
                ItemDelegate {
                    objectName: "group-bubble-sheet-" + modelData.name
                    focusPolicy: Qt.StrongFocus
                    width: sheetColumn.width
                    height: 48
                    text: modelData.label
                    Material.foreground: Theme.colors.onSurface
                    contentItem: IconTextContent { iconName: modelData.iconName; centred: false }
                    onClicked: {
                        const chosen = modelData.name
                        sheet.close()
                        bubbleModel.select(chosen, bubble)
                    }
                }
            }
        }
    }

    AppDialog {
        id: infoDialog
        objectName: "group-bubble-info"
        property var lines: []
        property string closeLabel
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(480, parent ? parent.width - 32 : 480)
        modal: true
        contentItem: ScrollView {
            implicitHeight: Math.min(infoColumn.implicitHeight, 320)
            Column {
                id: infoColumn
                width: infoDialog.availableWidth
                spacing: 6
                Repeater {
                    model: infoDialog.lines
                    Label {
                        objectName: "group-bubble-info-line-" + index
                        width: infoColumn.width
                        text: modelData
                        textFormat: Text.PlainText
                        // Each line starts at the reading start, a name in Latin letters too.
                        horizontalAlignment: Text.AlignLeft
                        wrapMode: Text.Wrap
                    }
                }
            }
        }
        footer: DialogButtonBox {
            Button {
                objectName: "group-bubble-info-close"
                flat: true
                text: infoDialog.closeLabel
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
        }
    }
}
