import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// The "Say hello" button of a profile that offers a wave; the look comes from its decision.
ColumnLayout {
    id: wave
    // {textKey, enabled, normalTextColour, statusKey}
    property var look: ({})
    signal waved()

    Button {
        objectName: "social-wave"
        Layout.fillWidth: true
        flat: true
        enabled: !!wave.look.enabled
        text: (wave.look.textKey ? Localization.texts[wave.look.textKey] : "")
        contentItem: IconTextContent { iconName: "waving_hand" }
        Accessible.name: wave.look.textKey ? Localization.texts[wave.look.textKey] : ""
        opacity: wave.look.normalTextColour || enabled ? 1 : 0.6
        onClicked: wave.waved()
    }
    Label {
        objectName: "social-wave-status"
        visible: (wave.look.statusKey || "").length > 0
        Layout.fillWidth: true
        wrapMode: Text.WordWrap
        text: wave.look.statusKey ? Localization.texts[wave.look.statusKey] : ""
    }
}
