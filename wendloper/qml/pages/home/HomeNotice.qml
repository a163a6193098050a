import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// The notice slot above the conversations: at most one notice, with a close button above it
// that keeps it away while the slot lives.
ColumnLayout {
    id: slot
    objectName: "home-notice"

    property MessengerBodyModel body

    spacing: 0
    visible: body && (body.notice.length > 0 || batteryNotice.shown)

    ToolButton {
        objectName: "home-notice-close"
        visible: slot.body && slot.body.noticeKey.length > 0
        Layout.alignment: Qt.AlignRight
        Layout.preferredWidth: 48
        Layout.preferredHeight: 48
        contentItem: Icon { name: "close" }
        ToolTip.text: Localization.texts.close
        ToolTip.visible: hovered
        Accessible.name: Localization.texts.close
        onClicked: slot.body.dismissNotice()
    }

    Label {
        objectName: "home-notice-temporary-identity"
        Layout.fillWidth: true
        Layout.margins: 12
        visible: slot.body && slot.body.notice === "temporaryIdentity"
        text: Localization.texts.temporaryIdentityNotice
        wrapMode: Text.Wrap
        color: Theme.textColor
    }

    Loader {
        objectName: "home-notice-normal-choice"
        Layout.fillWidth: true
        active: slot.body && slot.body.notice === "normalChoice"
        visible: active
        sourceComponent: NormalModeOffer {}
    }

    Loader {
        objectName: "home-notice-safety-status"
        Layout.fillWidth: true
        active: slot.body && slot.body.notice === "safetyStatus"
        visible: active
        sourceComponent: SafetyStatusNotice {}
    }

    Loader {
        objectName: "home-notice-sos-delivery"
        Layout.fillWidth: true
        active: slot.body && slot.body.notice === "sosDelivery"
        visible: active
        sourceComponent: SosDeliveryNotice {}
    }

    // The battery notice when no other notice takes precedence.
    BatteryStatusNotice {
        id: batteryNotice
        objectName: "home-notice-battery"
        Layout.fillWidth: true
        Layout.margins: 12
        active: slot.body !== null && slot.body.notice.length === 0
    }

    Loader {
        objectName: "home-notice-sos-pending"
        Layout.fillWidth: true
        active: slot.body && slot.body.notice === "sosPending"
        visible: active
        sourceComponent: SosPendingNotice {}
    }
}
