import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// A switch row for a setting kept elsewhere, saved at once: its progress while saving, and
// after a failed save the storage notice with a retry of the same value.
ColumnLayout {
    id: row
    property var tile: null
    spacing: 4

    ReflowSwitchListTile {
        objectName: "existingSettingSwitch"
        Layout.fillWidth: true
        title: row.tile ? Localization.texts[row.tile.titleKey] : ""
        subtitle: row.tile && row.tile.subtitleKey.length > 0 ? Localization.texts[row.tile.subtitleKey] : ""
        checked: row.tile ? row.tile.value : false
        changeAction: row.tile && row.tile.switchEnabled ? function (value) { row.tile.change(value) } : null
    }
    ProgressBar {
        objectName: "existingSettingSaving"
        visible: row.tile !== null && row.tile.saving
        indeterminate: true
        Layout.fillWidth: true
        Accessible.name: row.tile ? Localization.texts[row.tile.titleKey] : ""
    }
    Label {
        objectName: "existingSettingFailure"
        visible: row.tile !== null && row.tile.failed
        Layout.fillWidth: true
        text: Localization.texts.storageUnavailableBody
        wrapMode: Text.Wrap
        color: Theme.colors.error
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
    Button {
        objectName: "existingSettingRetry"
        visible: row.tile !== null && row.tile.failed
        text: Localization.texts.retryAction
        enabled: row.tile !== null && row.tile.retryEnabled
        onClicked: row.tile.retry()
    }
}
