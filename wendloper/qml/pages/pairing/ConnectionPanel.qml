import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The connection panel as a bottom sheet: Bluetooth, local Wi-Fi, joining by address and the own
// addresses to share. Every decision is the model's.
Popup {
    id: panel
    objectName: "connectionPanel"
    property bool focusNearby: false
    property alias model: panelModel
    property var result

    modal: true
    Overlay.modal: ModalScrim {}
    font.capitalization: Font.MixedCase
    focus: true
    width: Math.min(parent ? parent.width : 600, 600)
    height: Math.min(content.implicitHeight + topPadding + bottomPadding, parent ? parent.height : 800)
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height : 0
    padding: 16
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    background: Rectangle {
        color: Theme.colors.surface
        radius: 16
    }

    ConnectionPanelModel {
        id: panelModel
        objectName: "connectionPanelModel"
        onCloseRequested: panel.close()
    }
    Component.onCompleted: panelModel.begin(panel.focusNearby)

    contentItem: Flickable {
        id: scroll
        // A popup is no item: the mirroring goes on its content.
        LayoutMirroring.enabled: Localization.rightToLeft
        LayoutMirroring.childrenInherit: true
        contentWidth: width
        contentHeight: content.implicitHeight
        implicitHeight: content.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: content
            width: scroll.width
            spacing: 12

            RowLayout {
                Layout.fillWidth: true
                Label {
                    objectName: "panel-title"
                    Layout.fillWidth: true
                    text: Localization.texts.connectionOptions
                    font.pixelSize: Math.round(22 * Theme.textScale)
                    color: Theme.textColor
                    elide: Text.ElideRight
                    Accessible.role: Accessible.Heading
                }
                ToolButton {
                    objectName: "panel-close"
                    contentItem: Icon { name: "close" }
                    ToolTip.text: Localization.texts.close
                    Accessible.name: Localization.texts.close
                    onClicked: panel.close()
                }
            }
            Label {
                Layout.fillWidth: true
                text: Localization.texts.connectionAutomatic
                wrapMode: Text.Wrap
                color: Theme.colors.onSurfaceVariant
            }
            Label {
                objectName: "temporary-identity"
                visible: panelModel.temporaryIdentity
                Layout.fillWidth: true
                text: Localization.texts.temporaryIdentityNotice
                wrapMode: Text.Wrap
                color: Theme.colors.error
            }

            // Bluetooth.
            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                Icon { name: "bluetooth"; font.pixelSize: 22; color: Theme.colors.primary }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label { text: Localization.texts.bluetoothLabel; color: Theme.textColor; font.pixelSize: 16 }
                    Label {
                        objectName: "ble-subtitle"
                        Layout.fillWidth: true
                        text: Localization.texts[panelModel.bleSubtitleKey] || ""
                        wrapMode: Text.Wrap
                        color: Theme.colors.onSurfaceVariant
                    }
                }
            }
            Button {
                objectName: "ble-action"
                visible: panelModel.bleActionKey.length > 0
                flat: true
                text: visible ? Localization.texts[panelModel.bleActionKey] : ""
                onClicked: panelModel.startBluetooth()
            }

            // Local Wi-Fi.
            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                Icon { name: "pie_chart"; font.pixelSize: 22; color: Theme.colors.primary }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label { text: Localization.texts.localWifiLabel; color: Theme.textColor; font.pixelSize: 16 }
                    Label {
                        objectName: "wifi-subtitle"
                        Layout.fillWidth: true
                        text: Localization.texts[panelModel.wifiSubtitleKey] || ""
                        wrapMode: Text.Wrap
                        color: Theme.colors.onSurfaceVariant
                    }
                    Label {
                        objectName: "local-discovery-off"
                        visible: panelModel.localDiscoveryOff
                        Layout.fillWidth: true
                        text: Localization.texts.localDiscoveryOff
                        wrapMode: Text.Wrap
                        color: Theme.colors.onSurfaceVariant
                    }
                }
            }

            // Advanced.
            Button {
                id: advancedToggle
                objectName: "advanced-toggle"
                property bool expanded: panelModel.advancedExpanded
                Layout.fillWidth: true
                flat: true
                text: Localization.texts.advancedConnections
                contentItem: IconTextContent { iconName: advancedToggle.expanded ? "expand_less" : "expand_more"; iconAfter: true }
                Accessible.name: Localization.texts.advancedConnections
                onClicked: expanded = !expanded
            }
            ColumnLayout {
                objectName: "advanced"
                visible: advancedToggle.expanded
                Layout.fillWidth: true
                spacing: 8

                TextField {
                    id: addressField
                    objectName: "join-address"
                    Layout.fillWidth: true
                    placeholderText: "192.168.1.10:45821"
                    text: panelModel.address
                    onTextEdited: panelModel.address = text
                    inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase | Qt.ImhUrlCharactersOnly
                    horizontalAlignment: TextInput.AlignLeft
                    LayoutMirroring.enabled: false
                    Accessible.name: Localization.texts.connectionAddress
                    onAccepted: { addressField.focus = false; panelModel.startJoin() }
                }
                Label {
                    Layout.fillWidth: true
                    text: Localization.texts.connectionAddress
                    font.pixelSize: 12
                    color: Theme.colors.onSurfaceVariant
                }
                FilledButton {
                    objectName: "join"
                    enabled: panelModel.joinEnabled
                    iconName: panelModel.busy ? "hourglass_empty" : "link"
                    text: Localization.texts.connectionJoin
                    Accessible.name: Localization.texts.connectionJoin
                    onClicked: { addressField.focus = false; panelModel.startJoin() }
                }
                Label {
                    objectName: "contact-unavailable"
                    visible: panelModel.contactUnavailable
                    Layout.fillWidth: true
                    text: Localization.texts.contactUnavailable
                    wrapMode: Text.Wrap
                    color: Theme.colors.error
                }
                Label {
                    Layout.fillWidth: true
                    text: Localization.texts.connectionShare
                    font.pixelSize: 16
                    color: Theme.textColor
                    Accessible.role: Accessible.Heading
                }
                Label {
                    Layout.fillWidth: true
                    text: Localization.texts.connectionShareHint
                    wrapMode: Text.Wrap
                    color: Theme.colors.onSurfaceVariant
                }
                Repeater {
                    model: panelModel.addresses
                    delegate: RowLayout {
                        required property string modelData
                        required property int index
                        Layout.fillWidth: true
                        TextEdit {
                            objectName: "shared-address-" + index
                            Layout.fillWidth: true
                            text: modelData
                            textFormat: TextEdit.PlainText
                            readOnly: true
                            selectByMouse: true
                            color: Theme.textColor
                            LayoutMirroring.enabled: false
                            horizontalAlignment: TextEdit.AlignLeft
                            Accessible.role: Accessible.StaticText
                            Accessible.name: modelData
                        }
                        ToolButton {
                            objectName: "copy-address-" + index
                            contentItem: Icon { name: "content_copy" }
                            ToolTip.text: Localization.texts.connectionShare
                            Accessible.name: Localization.texts.connectionShare
                            Accessible.description: modelData
                            onClicked: panelModel.copyAddress(index)
                        }
                    }
                }
                Button {
                    objectName: "start-hosting"
                    visible: panelModel.inviteShown
                    flat: true
                    text: Localization.texts.connectionShare
                    onClicked: panelModel.startHosting()
                }
            }
            Label {
                Layout.fillWidth: true
                text: Localization.texts.meshStatus
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: Theme.colors.onSurfaceVariant
            }
        }
    }
}
