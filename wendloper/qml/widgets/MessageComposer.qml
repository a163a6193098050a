import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The message input bar of the conversation screens: optional leading control, quick-message and
// attach buttons, the draft and one action button that sends or records. It does no messaging:
// the owner gives it the draft and the actions.
Rectangle {
    id: composer
    objectName: "message-composer"

    property alias text: field.text
    property alias field: field
    property bool hasExpress: false
    property bool hasAttach: false
    property bool hasRecord: false
    property bool isAttaching: false
    property bool isSending: false
    property bool inputEnabled: true
    property bool compact: false
    property real maximumHeight: 180
    property Component leading
    signal send()
    signal attach()
    signal express()
    signal record()

    function doSend(fromKeyboard) {
        if (!rules.sends(fromKeyboard, fromKeyboard && field.preeditText.length > 0))
            return
        composer.send()
        field.forceActiveFocus()
    }
    function insertNewline() {
        var edit = rules.newline(field.text, field.selectionStart, field.selectionEnd, field.preeditText.length > 0)
        if (edit.length !== 2)
            return
        field.text = edit[0]
        field.cursorPosition = edit[1]
    }

    MessageComposerModel {
        id: rules
        draft: field.text
        hasRecord: composer.hasRecord
        hasExpress: composer.hasExpress
        hasAttach: composer.hasAttach
        isAttaching: composer.isAttaching
        isSending: composer.isSending
        enabled: composer.inputEnabled
        compact: composer.compact
    }

    implicitHeight: Math.min(Math.max(56, row.implicitHeight + 8), maximumHeight)
    radius: 24
    color: Theme.colors.surfaceContainerLow
    border.width: 1
    border.color: field.activeFocus ? Theme.colors.primary : Theme.colors.outline

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 4
        anchors.rightMargin: 4
        spacing: 0

        Loader {
            Layout.alignment: Qt.AlignBottom
            active: composer.leading !== null
            sourceComponent: composer.leading
        }
        ToolButton {
            objectName: "composer-express"
            visible: rules.showsExpress
            enabled: rules.expressEnabled
            Layout.alignment: Qt.AlignBottom
            Layout.preferredWidth: 48
            Layout.preferredHeight: 48
            contentItem: Icon { name: "bolt" }
            ToolTip.text: Localization.texts.expressTitle
            Accessible.name: Localization.texts.expressTitle
            onClicked: composer.express()
        }
        ToolButton {
            objectName: "composer-attach"
            visible: rules.showsAttach
            enabled: rules.attachEnabled
            Layout.alignment: Qt.AlignBottom
            Layout.preferredWidth: 48
            Layout.preferredHeight: 48
            contentItem: Icon { name: rules.attachBusy ? "" : "attach_file" }
            ToolTip.text: Localization.texts.attachFileAction
            Accessible.name: Localization.texts.attachFileAction
            onClicked: composer.attach()
            BusyIndicator {
                objectName: "composer-attach-progress"
                anchors.centerIn: parent
                width: 20
                height: 20
                running: rules.attachBusy
                visible: rules.attachBusy
                Accessible.name: Localization.texts.messageSendingLabel
            }
        }
        ScrollView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.alignment: Qt.AlignVCenter
            AppTextArea {
                id: field
                objectName: "message-draft"
                horizontalAlignment: Text.AlignLeft
                enabled: composer.inputEnabled
                placeholderText: Localization.texts.messageInputHint
                Accessible.name: placeholderText
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.Wrap
                font.pixelSize: 16
                verticalAlignment: TextEdit.AlignVCenter
                topPadding: composer.compact ? 4 : 12
                bottomPadding: composer.compact ? 4 : 12
                background: null
                // At most the model's lines tall; the surface caps the rest.
                property real lineHeight: font.pixelSize * 1.3
                implicitHeight: Math.min(contentHeight, lineHeight * rules.maximumLines) + topPadding + bottomPadding
                Keys.onPressed: function (event) {
                    if (event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter)
                        return
                    if (event.modifiers & Qt.ShiftModifier) {
                        composer.insertNewline()
                        event.accepted = true
                    } else if ((event.modifiers & ~Qt.KeypadModifier) === Qt.NoModifier) {
                        composer.doSend(true)
                        event.accepted = true
                    }
                }
            }
        }
        RoundButton {
            objectName: "composer-action"
            Layout.alignment: Qt.AlignBottom
            Layout.preferredWidth: 48
            Layout.preferredHeight: 48
            radius: 16
            enabled: rules.actionEnabled
            property int actionKind: rules.action
            property int iconKind: rules.icon
            property string tip: Localization.texts[rules.tooltipKey]
            ToolTip.text: tip
            Accessible.name: tip
            Material.background: rules.actionFilled ? Theme.colors.primary : Theme.colors.surfaceContainerLow
            contentItem: Item {
                BusyIndicator {
                    anchors.centerIn: parent
                    width: 20
                    height: 20
                    visible: rules.icon === ComposerAction.Progress
                    running: visible
                }
                Icon {
                    anchors.centerIn: parent
                    visible: rules.icon !== ComposerAction.Progress
                    opacity: rules.actionEnabled ? 1 : 0.38
                    name: rules.icon === ComposerAction.Microphone ? "mic" : "arrow_upward"
                    color: rules.actionFilled ? Theme.colors.onPrimary : Theme.textColor
                    Accessible.ignored: true
                }
            }
            onClicked: {
                if (rules.action === ComposerAction.Record)
                    composer.record()
                else if (rules.action === ComposerAction.Send)
                    composer.doSend(false)
            }
        }
    }
}
