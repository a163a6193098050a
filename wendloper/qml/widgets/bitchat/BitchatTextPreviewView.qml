import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The parts a text will be sent as, one card each, with Cancel and Send. Every decision is the
// model's.
Item {
    id: view
    objectName: "bitchatTextPreviewView"
    Material.theme: Theme.dark ? Material.Dark : Material.Light

    property QtObject handle
    property Item route
    property bool routeCurrent: false
    property alias model: previewModel
    readonly property var v: previewModel.view
    readonly property int drawnGeneration: previewModel.generation

    BitchatTextPreviewModel {
        id: previewModel
        handle: view.handle
    }

    Component.onCompleted: {
        previewModel.begin()
        previewModel.setRoute(view.route, view.routeCurrent)
    }
    Component.onDestruction: previewModel.dispose()
    onRouteChanged: previewModel.setRoute(view.route, view.routeCurrent)
    onRouteCurrentChanged: previewModel.setRoute(view.route, view.routeCurrent)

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
                objectName: "bitchat-preview-title"
                Layout.fillWidth: true
                text: view.v.title || ""
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(22 * Theme.textScale)
                color: Theme.textColor
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Repeater {
                objectName: "bitchat-preview-cards"
                model: view.v.cards || []
                Rectangle {
                    objectName: "bitchat-preview-card-" + index
                    required property var modelData
                    required property int index
                    readonly property string partText: modelData.text
                    readonly property bool rightToLeft: modelData.rightToLeft
                    Layout.fillWidth: true
                    implicitHeight: partLabel.implicitHeight + 24
                    radius: 12
                    color: "transparent"
                    border.width: 1
                    border.color: Theme.colors.outlineVariant

                    TextEdit {
                        id: partLabel
                        objectName: "bitchat-preview-part-" + parent.index
                        x: 12
                        y: 12
                        width: parent.width - 24
                        text: parent.partText
                        textFormat: TextEdit.PlainText
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                        LayoutMirroring.enabled: false
                        horizontalAlignment: parent.rightToLeft ? TextEdit.AlignRight : TextEdit.AlignLeft
                        color: Theme.textColor
                        selectionColor: Theme.colors.primary
                        selectedTextColor: Theme.colors.onPrimary
                        font.pixelSize: Math.round(15 * Theme.textScale)
                    }
                }
            }
            Label {
                objectName: "bitchat-preview-hint"
                Layout.fillWidth: true
                visible: text.length > 0
                text: view.v.hint || ""
                color: Theme.colors.onSurfaceVariant
            }
            RowLayout {
                Layout.alignment: Qt.AlignRight
                spacing: 8
                Button {
                    objectName: "bitchat-preview-cancel"
                    flat: true
                    Material.foreground: Theme.colors.primary
                    text: view.v.cancelLabel || ""
                    Layout.minimumHeight: 48
                    onClicked: previewModel.cancel(view.drawnGeneration)
                }
                FilledButton {
                    objectName: "bitchat-preview-send"
                    text: view.v.sendLabel || ""
                    enabled: view.v.sendEnabled === true
                    Layout.minimumHeight: 48
                    onClicked: previewModel.send(view.drawnGeneration)
                }
            }
        }
    }
}
