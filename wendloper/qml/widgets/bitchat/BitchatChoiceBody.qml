import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The body shared by the Bitchat settings tile and the information card, over their model: every
// decision is the model's view.
ColumnLayout {
    id: body
    // A BitchatModeTileModel or a BitchatInformationCardModel.
    property QtObject choice: null
    readonly property var v: choice ? choice.view : ({})
    readonly property bool information: choice !== null && choice.information
    readonly property bool shown: v.shown === true

    visible: shown
    spacing: 8

    // A text that can start with a Latin name ("Bitchat ...") keeps the layout's direction: set
    // alignment turns with the mirroring, and a right-to-left mark makes it read right to left.
    function leading(text) {
        return Localization.rightToLeft ? "\u200f" + text : text
    }

    Label {
        objectName: "bitchat-choice-heading"
        visible: body.information
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        Layout.topMargin: 12
        text: Localization.texts.bitchatRoomTitle
        font.pixelSize: Math.round(18 * Theme.textScale)
        font.weight: Font.Medium
        wrapMode: Text.Wrap
        color: Theme.textColor
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    ReflowSwitchListTile {
        objectName: "bitchat-choice-switch"
        visible: !body.information
        Layout.fillWidth: true
        title: Localization.texts.bitchatModeTitle
        subtitle: body.v.subtitle || ""
        checked: body.v.switchChecked === true
        changeAction: body.v.switchEnabled === true ? function (value) { body.choice.toggle(value) } : null
    }
    ReflowListTile {
        objectName: "bitchat-choice-name"
        visible: body.v.nameRowShown === true
        enabled: body.v.nameRowEnabled === true
        Layout.fillWidth: true
        title: Localization.texts.bitchatNameTitle
        subtitle: body.v.nameText || ""
        trailing: Component {
            Icon {
                name: "edit"
                font.pixelSize: 20
                color: Theme.colors.onSurfaceVariant
            }
        }
        onTapped: body.choice.editName()
    }
    ColumnLayout {
        objectName: "bitchat-choice-editor"
        visible: body.v.editorShown === true
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        spacing: 8
        Label {
            Layout.fillWidth: true
            text: Localization.texts.bitchatNameTitle
            color: Theme.textColor
            Accessible.ignored: true
        }
        AppTextField {
            id: nameField
            objectName: "bitchat-choice-name-field"
            Layout.fillWidth: true
            enabled: body.v.fieldEnabled === true
            text: body.choice ? body.choice.typedName : ""
            EnterKey.type: Qt.EnterKeyDone
            Accessible.name: Localization.texts.bitchatNameTitle
            onTextEdited: if (body.choice) body.choice.typedName = text
            onAccepted: if (body.v.applyEnabled === true) body.choice.applyName()
        }
        Label {
            objectName: "bitchat-choice-name-hint"
            Layout.fillWidth: true
            text: body.leading(Localization.texts.bitchatNameHint)
            horizontalAlignment: Text.AlignLeft
            wrapMode: Text.Wrap
            color: Theme.colors.onSurfaceVariant
        }
        Label {
            objectName: "bitchat-choice-name-error"
            Layout.fillWidth: true
            visible: text.length > 0
            text: body.v.nameError || ""
            wrapMode: Text.Wrap
            color: Theme.colors.error
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            FilledButton {
                objectName: "bitchat-choice-apply"
                text: Localization.texts.apply_button
                enabled: body.v.applyEnabled === true
                onClicked: body.choice.applyName()
            }
            Button {
                objectName: "bitchat-choice-cancel"
                flat: true
                text: Localization.texts.cancel
                enabled: body.v.cancelEnabled === true
                onClicked: body.choice.cancelName()
            }
        }
    }
    Repeater {
        model: body.v.paragraphs || []
        delegate: Label {
            objectName: "bitchat-choice-paragraph-" + index
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            text: body.leading(modelData)
            horizontalAlignment: Text.AlignLeft
            wrapMode: Text.Wrap
            color: Theme.textColor
        }
    }
    ProgressBar {
        objectName: "bitchat-choice-progress"
        visible: body.v.progress === true
        indeterminate: true
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        Accessible.name: Localization.texts.bitchatModeTitle
    }
    Label {
        objectName: "bitchat-choice-saving"
        visible: body.v.savingShown === true
        Layout.fillWidth: true
        Layout.leftMargin: 16
        text: Localization.texts.socialProfileSaving
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
    Label {
        objectName: "bitchat-choice-failure"
        visible: text.length > 0
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        text: body.v.failureText || ""
        wrapMode: Text.Wrap
        color: Theme.colors.error
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
    Button {
        objectName: "bitchat-choice-retry"
        visible: body.v.retryShown === true
        enabled: body.v.retryEnabled === true
        flat: true
        Layout.leftMargin: 8
        Layout.minimumHeight: 48
        text: Localization.texts.retryAction
        onClicked: body.choice.retry()
    }
    RowLayout {
        visible: body.v.choiceButtonsShown === true
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        spacing: 12
        FilledButton {
            objectName: "bitchat-choice-ok"
            text: Localization.texts.bitchatOkay
            enabled: body.v.choiceButtonsEnabled === true
            onClicked: body.choice.acknowledge()
        }
        Button {
            objectName: "bitchat-choice-turn-off"
            flat: true
            text: Localization.texts.bitchatDisable
            enabled: body.v.choiceButtonsEnabled === true
            onClicked: body.choice.turnOff()
        }
    }
    ReflowExpansionTile {
        objectName: "bitchat-choice-learn-more"
        Layout.fillWidth: true
        title: Localization.texts.learnMore
        Repeater {
            model: body.v.learnMore || []
            delegate: Label {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                text: body.leading(modelData)
                horizontalAlignment: Text.AlignLeft
                wrapMode: Text.Wrap
                color: Theme.colors.onSurfaceVariant
            }
        }
    }
}
