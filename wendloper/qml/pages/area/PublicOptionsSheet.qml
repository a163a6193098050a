import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// "Public message options" as a modal bottom sheet whose entries the page fixed when it opened.
// Its result is a reach number, "aid", "talkie" or "alert"; null when dismissed.
Popup {
    id: sheet
    objectName: "publicOptionsSheet"
    property var reaches: []
    property string audience
    property bool aidEnabled: false
    property bool talkie: false
    property bool alertEnabled: false
    property var result: null
    property bool hintOpen: false

    modal: true
    Overlay.modal: ModalScrim {}
    font.capitalization: Font.MixedCase
    focus: true
    width: Math.min(parent ? parent.width : 600, 600)
    height: Math.min(implicitHeight, parent ? parent.height - 48 : 600)
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height : 0
    padding: 0
    topPadding: 12
    bottomPadding: 12
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    function choose(value) {
        sheet.result = value
        sheet.close()
    }

    background: Rectangle {
        radius: 16
        color: Theme.colors.surface
    }

    contentItem: Flickable {
        // The overlay is outside the mirrored page: the popup mirrors its own content.
        LayoutMirroring.enabled: Localization.rightToLeft
        LayoutMirroring.childrenInherit: true
        implicitHeight: column.implicitHeight
        contentWidth: width
        contentHeight: column.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        ColumnLayout {
            id: column
            width: parent.width
            spacing: 0
            Label {
                objectName: "publicOptionsTitle"
                Layout.fillWidth: true
                Layout.margins: 16
                text: Localization.texts.areaPublishOptions
                textFormat: Text.PlainText
                font.pixelSize: 20
                color: Theme.textColor
                Accessible.role: Accessible.Heading
            }
            Repeater {
                model: sheet.reaches
                ItemDelegate {
                    objectName: "area-reach-" + modelData.value
                    focusPolicy: Qt.StrongFocus
                    Layout.fillWidth: true
                    checkable: true
                    checked: modelData.selected
                    text: modelData.label
                    contentItem: IconTextContent { iconName: modelData.selected ? "check" : ""; centred: false }
                    onClicked: sheet.choose(modelData.value)
                }
            }
            Label {
                objectName: "publicOptionsAudience"
                horizontalAlignment: Text.AlignLeft
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Layout.bottomMargin: 8
                text: sheet.audience
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.colors.onSurfaceVariant
            }
            ItemDelegate {
                objectName: "area-create-aid"
                focusPolicy: Qt.StrongFocus
                Layout.fillWidth: true
                enabled: sheet.aidEnabled
                text: Localization.texts.aidCreate
                contentItem: IconTextContent { iconName: "handshake"; centred: false }
                onClicked: sheet.choose("aid")
            }
            ItemDelegate {
                objectName: "area-open-talkie"
                focusPolicy: Qt.StrongFocus
                Layout.fillWidth: true
                visible: sheet.talkie
                text: Localization.texts.talkieTitle
                contentItem: IconTextContent { iconName: "mic"; centred: false }
                onClicked: sheet.choose("talkie")
            }
            ItemDelegate {
                objectName: "area-send-alert"
                focusPolicy: Qt.StrongFocus
                Accessible.name: Localization.texts.areaSendAlert
                Layout.fillWidth: true
                enabled: sheet.alertEnabled
                text: Localization.texts.areaSendAlert
                contentItem: IconTextContent {
                    iconName: "warning"
                    centred: false
                    color: Theme.colors.error
                    opacity: parent.enabled ? 1 : 0.38
                }
                onClicked: sheet.choose("alert")
            }
            ItemDelegate {
                objectName: "area-public-hint"
                focusPolicy: Qt.StrongFocus
                Layout.fillWidth: true
                text: Localization.texts.areaPublicHint
                contentItem: IconTextContent { iconName: sheet.hintOpen ? "expand_less" : "expand_more"; centred: false }
                onClicked: sheet.hintOpen = !sheet.hintOpen
            }
            Label {
                objectName: "area-public-intro"
                visible: sheet.hintOpen
                Layout.fillWidth: true
                Layout.margins: 16
                text: Localization.texts.areaIntro
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.textColor
            }
        }
    }
}
