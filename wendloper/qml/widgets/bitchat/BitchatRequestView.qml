import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// A private Bitchat request with Block, Reject and Accept. The page passes the request, the text
// shown while the view may not act, whether the user may act and whether it is busy, and the
// route the view stands on. Every decision is the model's.
Item {
    id: view
    objectName: "bitchatRequestView"
    Material.theme: Theme.dark ? Material.Dark : Material.Light

    property QtObject request
    property string unavailableText
    property bool mayAct: false
    property bool busy: false
    property Item route
    property bool routeCurrent: false
    property alias model: requestModel
    readonly property var v: requestModel.view
    readonly property int drawnGeneration: requestModel.generation

    BitchatRequestViewModel {
        id: requestModel
        request: view.request
        unavailableText: view.unavailableText
        mayAct: view.mayAct
        busy: view.busy
    }

    Component.onCompleted: {
        requestModel.begin()
        requestModel.setRoute(view.route, view.routeCurrent)
    }
    Component.onDestruction: requestModel.dispose()
    onRouteChanged: requestModel.setRoute(view.route, view.routeCurrent)
    onRouteCurrentChanged: requestModel.setRoute(view.route, view.routeCurrent)

    TextMetrics { id: blockWidth; font: blockButton.font; text: blockButton.text }
    TextMetrics { id: rejectWidth; font: rejectButton.font; text: rejectButton.text }
    TextMetrics { id: acceptWidth; font: acceptButton.font; text: acceptButton.text }

    Flickable {
        id: scroll
        anchors.fill: parent
        contentWidth: width
        contentHeight: content.implicitHeight + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: content
            width: Math.min(scroll.width - 32, 720)
            x: (scroll.width - width) / 2
            y: 16
            spacing: 12

            Label {
                objectName: "bitchat-request-title"
                Layout.fillWidth: true
                text: view.v.title || ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(22 * Theme.textScale)
                color: Theme.textColor
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Label {
                objectName: "bitchat-request-subtitle"
                Layout.fillWidth: true
                text: view.v.subtitle || ""
                horizontalAlignment: Text.AlignLeft
                wrapMode: Text.Wrap
                color: Theme.colors.onSurfaceVariant
            }
            Rectangle {
                objectName: "bitchat-request-body"
                Layout.fillWidth: true
                implicitHeight: bodyLines.implicitHeight + 24
                radius: 12
                color: Theme.colors.surfaceContainerHighest
                Accessible.role: Accessible.StaticText
                Accessible.name: view.v.body || ""

                Column {
                    id: bodyLines
                    x: 12
                    y: 12
                    width: parent.width - 24
                    Repeater {
                        model: view.v.lines || []
                        Label {
                            objectName: "bitchat-request-line-" + index
                            required property var modelData
                            required property int index
                            readonly property bool rightToLeft: modelData.rightToLeft
                            width: bodyLines.width
                            text: modelData.text
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            // Each line in its own direction, whatever the layout's.
                            LayoutMirroring.enabled: false
                            horizontalAlignment: rightToLeft ? Text.AlignRight : Text.AlignLeft
                            color: Theme.textColor
                            Accessible.ignored: true
                        }
                    }
                }
            }
            Label {
                objectName: "bitchat-request-notice"
                Layout.fillWidth: true
                text: Localization.texts.bitchatTextNotice
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(12 * Theme.textScale)
                color: Theme.colors.onSurfaceVariant
            }
            ReflowExpansionTile {
                objectName: "bitchat-request-learn-more"
                title: Localization.texts.learnMore
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.margins: 16
                    spacing: 8
                    Label {
                        Layout.fillWidth: true
                        text: Localization.texts.bitchatExternalNotice
                        wrapMode: Text.Wrap
                        color: Theme.textColor
                    }
                    Label {
                        Layout.fillWidth: true
                        text: Localization.texts.bitchatDetails
                        wrapMode: Text.Wrap
                        color: Theme.textColor
                    }
                }
            }
            Label {
                objectName: "bitchat-request-status"
                Layout.fillWidth: true
                visible: text.length > 0
                text: view.v.status || ""
                wrapMode: Text.Wrap
                color: Theme.textColor
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            GridLayout {
                id: buttons
                objectName: "bitchat-request-buttons"
                readonly property bool stacked: requestModel.stacks(
                    blockWidth.advanceWidth + rejectWidth.advanceWidth + acceptWidth.advanceWidth, content.width)
                Layout.fillWidth: stacked
                // The end side: mirrored with the layout.
                Layout.alignment: Qt.AlignRight
                visible: view.v.buttonsShown === true
                columns: stacked ? 1 : 3
                columnSpacing: 8
                rowSpacing: 8

                Button {
                    id: blockButton
                    objectName: "bitchat-request-block"
                    flat: true
                    Material.foreground: Theme.colors.primary
                    text: Localization.texts.block_user
                    enabled: view.v.buttonsEnabled === true
                    Layout.fillWidth: buttons.stacked
                    Layout.minimumHeight: 48
                    onClicked: requestModel.choose(2, view.drawnGeneration)
                }
                Button {
                    id: rejectButton
                    objectName: "bitchat-request-reject"
                    flat: true
                    Material.foreground: Theme.colors.primary
                    text: Localization.texts.reject
                    enabled: view.v.buttonsEnabled === true
                    Layout.fillWidth: buttons.stacked
                    Layout.minimumHeight: 48
                    onClicked: requestModel.choose(1, view.drawnGeneration)
                }
                FilledButton {
                    id: acceptButton
                    objectName: "bitchat-request-accept"
                    text: Localization.texts.accept
                    enabled: view.v.buttonsEnabled === true
                    Layout.fillWidth: buttons.stacked
                    Layout.minimumHeight: 48
                    onClicked: requestModel.choose(0, view.drawnGeneration)
                }
            }
        }
    }
}
