import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The sociable mode card over a SociableModeTile model: the switch, the host's footer, the
// recipient hint, progress, the failure or ineligibility notice with its retry, and "Learn more".
ColumnLayout {
    id: card
    // The SociableModeTile model.
    property QtObject tile: null
    // Placed under the switch.
    default property alias footer: footerColumn.data

    visible: tile !== null && tile.shown
    spacing: 0

    ReflowSwitchListTile {
        objectName: "sociableSwitch"
        Layout.fillWidth: true
        title: Localization.texts.sociableModeTitle
        subtitle: Localization.texts.sociableModeHint
        checked: card.tile !== null && card.tile.value
        changeAction: card.tile !== null && card.tile.switchEnabled ? function (value) { card.tile.change(value) } : null
    }
    ColumnLayout {
        id: footerColumn
        Layout.fillWidth: true
        spacing: 0
    }
    Label {
        objectName: "sociableRecipientHint"
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        text: Localization.texts.sociableRecipientHint
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignLeft
        color: Theme.colors.onSurfaceVariant
    }
    ProgressBar {
        objectName: "sociableProgress"
        visible: card.tile !== null && card.tile.busy
        indeterminate: true
        Layout.fillWidth: true
        Accessible.name: Localization.texts.sociableModeTitle
    }
    Label {
        objectName: "sociableSaving"
        visible: card.tile !== null && card.tile.saving
        Layout.fillWidth: true
        Layout.leftMargin: 16
        text: Localization.texts.socialProfileSaving
        horizontalAlignment: Text.AlignLeft
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
    Label {
        objectName: "sociableNotice"
        visible: card.tile !== null && card.tile.noticeKey.length > 0
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        text: visible ? Localization.texts[card.tile.noticeKey] : ""
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignLeft
        color: card.tile !== null && card.tile.failed ? Theme.colors.error : Theme.textColor
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
    Button {
        objectName: "sociableRetry"
        visible: card.tile !== null && card.tile.retryShown
        flat: true
        Layout.leftMargin: 8
        Layout.minimumHeight: 48
        text: Localization.texts.retryAction
        enabled: card.tile !== null && card.tile.retryEnabled
        onClicked: card.tile.retry()
    }
    ReflowExpansionTile {
        objectName: "sociableLearnMore"
        Layout.fillWidth: true
        title: Localization.texts.learnMore
        Label {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            text: Localization.texts.sociablePhotoHint
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignLeft
            color: Theme.colors.onSurfaceVariant
        }
    }
}
