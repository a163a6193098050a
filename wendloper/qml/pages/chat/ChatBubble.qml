import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Wendloper

// One message of the chat list: its body by kind, the SOS decorations and updates, the time, the
// status line and retry control, and the per-message actions through the context sheet, the
// menu button and the accessibility action. Every decision comes from the bubble's model.
Item {
    id: bubble
    property var row: ({})
    // The row drawn for a file message, with `message` (the bubble's model) in its scope; the
    // file bubble takes this place.
    property Component fileContent: defaultFileContent
    readonly property alias model: bubbleModel
    readonly property bool outgoing: bubbleModel.outgoing
    readonly property color bubbleColor: bubbleModel.tone === ChatTone.Sent ? Theme.palette.sentBubble
                                         : bubbleModel.tone === ChatTone.Alarm ? Theme.colors.errorContainer
                                         : Theme.colors.surface
    // Handed to every part of the bubble.
    readonly property color textColor: bubbleModel.tone === ChatTone.Sent ? Theme.palette.onSentBubble
                                       : bubbleModel.tone === ChatTone.Alarm ? Theme.colors.onErrorContainer
                                       : Theme.colors.onSurface
    // The sent colour blended with 16 % of the shadow colour.
    readonly property color sentShadeColor: Qt.tint(Theme.palette.sentBubble,
        Qt.rgba(Theme.colors.shadow.r, Theme.colors.shadow.g, Theme.colors.shadow.b, 0.16))
    implicitHeight: line.implicitHeight + 8

    ChatBubbleModel {
        id: bubbleModel
        objectName: "bubble-model"
        row: bubble.row
        availableWidth: bubble.width
        onMessageInfoRequested: {
            infoDialog.lines = bubbleModel.infoLines()
            infoDialog.open()
        }
    }

    function showContextMenu() {
        if (!bubbleModel.menuAllowed())
            return
        sheet.actions = bubbleModel.menuActions()
        sheet.open()
    }

    Component {
        id: defaultFileContent
        FileBubble {
            row: bubble.row
            openAction: bubbleModel.busy ? null : function() { bubbleModel.select("open") }
        }
    }

    Component {
        id: menuButton
        Item {
            width: 48
            height: 48
            ToolButton {
                id: button
                objectName: "bubble-menu-" + bubbleModel.uniqueId
                anchors.fill: parent
                enabled: !bubbleModel.busy
                contentItem: Icon { name: "more_horiz" }
                font.pixelSize: 18
                Material.foreground: Theme.colors.onSurfaceVariant
                ToolTip.text: bubbleModel.showMenuLabel
                ToolTip.visible: hovered
                Accessible.name: bubbleModel.showMenuLabel
                onClicked: {
                    menu.actions = bubbleModel.menuActions()
                    menu.openFrom(button, button.height)
                }
            }
            AppMenu {
                id: menu
                objectName: "bubble-menu-list"
                property var actions: []
                Repeater {
                    model: menu.actions
                    MenuItem {
                        objectName: "bubble-menu-" + modelData.name
                        height: 48
                        text: modelData.label
                        Material.foreground: modelData.destructive ? Theme.colors.error : Theme.colors.onSurface
                        contentItem: IconTextContent { iconName: modelData.iconName; centred: false }
                        onTriggered: bubbleModel.select(modelData.name)
                    }
                }
            }
        }
    }

    Row {
        id: line
        anchors.right: bubble.outgoing ? parent.right : undefined
        anchors.left: bubble.outgoing ? undefined : parent.left
        anchors.rightMargin: 4
        anchors.leftMargin: 4
        y: 4
        // Outgoing: the menu button before the bubble; incoming: after it.
        Loader {
            active: bubble.outgoing
            visible: active
            anchors.verticalCenter: parent.verticalCenter
            sourceComponent: menuButton
        }

        MessageActionsContainer {
            id: body
            objectName: "bubble-" + bubbleModel.uniqueId
            width: Math.min(bubbleModel.maximumWidth, Math.max(column.contentWidth, 48) + 24)
            implicitHeight: column.implicitHeight + 16
            height: implicitHeight
            actionLabel: bubbleModel.showMenuLabel
            accessibleName: bubbleModel.isFile ? bubbleModel.fileName : bubbleModel.bodyText
            Accessible.role: Accessible.Grouping
            Accessible.name: accessibleName
            onShowMenuRequested: bubble.showContextMenu()

            Rectangle {
                id: background
                objectName: "bubble-background"
                anchors.fill: parent
                radius: 22
                color: bubble.bubbleColor
                border.width: bubbleModel.tone === ChatTone.Surface ? 1 : 0
                border.color: Theme.colors.outlineVariant
                // The sent colour shaded towards a darker tone.
                gradient: bubbleModel.tone === ChatTone.Sent ? sentShade : null
                Gradient {
                    id: sentShade
                    GradientStop { position: 0.0; color: Theme.palette.sentBubble }
                    GradientStop { position: 1.0; color: bubble.sentShadeColor }
                }
            }
            // The bottom corner on the author's side is nearly square.
            Rectangle {
                width: 22
                height: 22
                radius: 6
                anchors.bottom: parent.bottom
                anchors.right: bubble.outgoing ? parent.right : undefined
                anchors.left: bubble.outgoing ? undefined : parent.left
                id: corner
                color: bubbleModel.tone === ChatTone.Sent ? bubble.sentShadeColor : bubble.bubbleColor
                border.width: background.border.width
                border.color: background.border.color
                Rectangle {
                    // Covers the inner edges of the small corner's border.
                    x: corner.x < body.width / 2 ? corner.border.width : 0
                    y: 0
                    width: parent.width - parent.border.width
                    height: parent.height - parent.border.width
                    color: parent.color
                }
            }

            TapHandler {
                acceptedButtons: Qt.RightButton
                onTapped: bubble.showContextMenu()
            }
            TapHandler {
                acceptedButtons: Qt.LeftButton
                onLongPressed: bubble.showContextMenu()
            }

            Column {
                id: column
                objectName: "bubble-column"
                x: 12
                y: 8
                width: parent.width - 24
                spacing: 4
                // The widest part's natural width, within the bubble's maximum.
                readonly property real contentWidth: Math.min(bubbleModel.maximumWidth - 24, Math.max(
                    title.visible ? title.implicitWidth : 0,
                    marker.visible ? marker.implicitWidth : 0,
                    bubbleModel.isFile ? 240 : textBody.implicitWidth,
                    location.visible ? 240 : 0,
                    updates.count > 0 ? 240 : 0,
                    delayed.visible ? Math.min(delayed.implicitWidth, 240) : 0,
                    footer.implicitWidth))

                Label {
                    id: title
                    objectName: "bubble-sos-title"
                    visible: bubbleModel.sos
                    text: bubbleModel.sosTitle
                    textFormat: Text.PlainText
                    font.pixelSize: 14
                    font.weight: Font.Bold
                    color: bubble.textColor
                }
                ExpressMarker {
                    id: marker
                    objectName: "bubble-express"
                    visible: bubbleModel.expressShown
                    text: bubbleModel.expressLabel
                    markerColor: bubble.textColor
                }
                Loader {
                    id: fileRow
                    objectName: "bubble-file"
                    active: bubbleModel.isFile
                    visible: active
                    width: column.width
                    property var message: bubbleModel
                    sourceComponent: bubble.fileContent
                }
                TextEdit {
                    id: textBody
                    objectName: "bubble-text"
                    visible: !bubbleModel.isFile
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
                LocationPointCard {
                    id: location
                    objectName: "bubble-location"
                    visible: bubbleModel.hasLocation
                    width: column.width
                    location: bubbleModel.location
                    textColor: bubble.textColor
                    onOpenMap: bubbleModel.openLocationInMaps()
                    onCopy: bubbleModel.copyLocation()
                }
                Repeater {
                    id: updates
                    model: bubbleModel.updates
                    AuthorUpdateView {
                        objectName: "bubble-update-" + index
                        width: column.width
                        entry: modelData
                        textColor: bubble.textColor
                    }
                }
                Label {
                    id: delayed
                    objectName: "bubble-delayed"
                    visible: bubbleModel.mayBeDelayed
                    width: column.width
                    text: bubbleModel.mayBeDelayedText
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    color: bubble.textColor
                }
                Row {
                    id: footer
                    spacing: 6
                    anchors.right: parent.right
                    Label {
                        id: time
                        objectName: "bubble-time"
                        text: bubbleModel.timeText
                        textFormat: Text.PlainText
                        font.pixelSize: 11
                        color: bubble.textColor
                        anchors.verticalCenter: parent.verticalCenter
                        HoverHandler { id: timeHover }
                        ToolTip.text: bubbleModel.timeTooltip
                        ToolTip.visible: timeHover.hovered && bubbleModel.timeTooltip.length > 0
                    }
                    MessageStatusIndicator {
                        objectName: "bubble-status"
                        shown: bubbleModel.statusVisible
                        icon: bubbleModel.statusIcon
                        text: bubbleModel.statusText
                        color: bubble.textColor
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Button {
                        objectName: "bubble-retry"
                        visible: bubbleModel.retryShown
                        enabled: !bubbleModel.busy
                        flat: true
                        text: bubbleModel.retryText
                        contentItem: IconTextContent { iconName: "refresh" }
                        font.pixelSize: 12
                        Material.foreground: bubble.textColor
                        onClicked: bubbleModel.retry()
                    }
                }
            }
        }

        Loader {
            active: !bubble.outgoing
            visible: active
            anchors.verticalCenter: parent.verticalCenter
            sourceComponent: menuButton
        }
    }

    // The action sheet of the long press, the right click and the accessibility action.
    Drawer {
        id: sheet
        Overlay.modal: ModalScrim {}
        font.capitalization: Font.MixedCase
        objectName: "bubble-sheet"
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
                    objectName: "bubble-sheet-" + modelData.name
                    focusPolicy: Qt.StrongFocus
                    width: sheetColumn.width
                    height: 48
                    text: modelData.label
                    Material.foreground: modelData.destructive ? Theme.colors.error : Theme.colors.onSurface
                    contentItem: IconTextContent { iconName: modelData.iconName; centred: false }
                    onClicked: {
                        const chosen = modelData.name
                        sheet.close()
                        bubbleModel.select(chosen)
                    }
                }
            }
        }
    }

    AppDialog {
        id: infoDialog
        objectName: "bubble-info"
        property var lines: []
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(560, parent ? parent.width - 32 : 560)
        modal: true
        title: bubbleModel.infoTitle
        contentItem: ScrollView {
            implicitHeight: Math.min(infoColumn.implicitHeight, 320)
            Column {
                id: infoColumn
                width: infoDialog.availableWidth
                spacing: 6
                Repeater {
                    model: infoDialog.lines
                    Label {
                        objectName: "bubble-info-line-" + index
                        width: infoColumn.width
                        text: modelData
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                    }
                }
            }
        }
        footer: DialogButtonBox {
            Button {
                objectName: "bubble-info-close"
                flat: true
                text: bubbleModel.closeLabel
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
        }
    }
}
