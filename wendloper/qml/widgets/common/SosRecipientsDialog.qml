import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// Who receives the SOS: people nearby (public), then the contacts and groups the sender offers.
AppDialog {
    id: dialog
    objectName: "sosRecipientsDialog"
    property var model
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 32 : 520, 520)
    title: Localization.texts.sosRecipients
    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onClosed: if (dialog.model) dialog.model.cancel()
    // It opens and closes at once, over the composer.
    enter: null
    exit: null

    Connections {
        target: dialog.model
        function onCloseRequested() { dialog.close() }
    }

    contentItem: Flickable {
        // The overlay is outside the mirrored screens: the dialog mirrors itself.
        LayoutMirroring.enabled: Localization.rightToLeft
        LayoutMirroring.childrenInherit: true
        implicitHeight: Math.min(content.implicitHeight, dialog.parent ? dialog.parent.height * 0.6 : 400)
        contentWidth: width
        contentHeight: content.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ColumnLayout {
            id: content
            width: parent.width
            spacing: 8
            CheckDelegate {
                id: nearbyRow
                objectName: "sosRecipientNearby"
                Layout.fillWidth: true
                text: Localization.texts.sosNearby
                checked: dialog.model ? dialog.model.nearby : false
                onToggled: dialog.model.nearby = checked
            }
            Label {
                Layout.fillWidth: true
                Layout.leftMargin: nearbyRow.leftPadding
                Layout.rightMargin: nearbyRow.rightPadding
                text: Localization.texts.sosPublicNotice
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(13 * Theme.textScale)
                color: Theme.colors.onSurfaceVariant
            }
            Label {
                Layout.fillWidth: true
                text: Localization.texts.sosContacts
                font.pixelSize: Math.round(16 * Theme.textScale)
                font.weight: Font.Medium
                wrapMode: Text.Wrap
                color: Theme.textColor
            }
            Label {
                Layout.fillWidth: true
                text: Localization.texts.sosPrivateNotice
                wrapMode: Text.Wrap
                color: Theme.textColor
            }
            Repeater {
                model: dialog.model ? dialog.model.rows : []
                delegate: CheckDelegate {
                    objectName: "sosRecipient-" + modelData.key
                    Layout.fillWidth: true
                    checked: modelData.checked
                    text: modelData.name
                    contentItem: RowLayout {
                        spacing: 8
                        Icon { name: modelData.group ? "group" : "person"; color: Theme.textColor; Accessible.ignored: true }
                        NicknameText { Layout.fillWidth: true; horizontalAlignment: Localization.rightToLeft ? Text.AlignRight : Text.AlignLeft; Layout.rightMargin: parent.parent.mirrored ? 0 : 48; Layout.leftMargin: parent.parent.mirrored ? 48 : 0; nickname: modelData.name }
                    }
                    onToggled: dialog.model.toggle(index)
                }
            }
        }
    }

    footer: DialogButtonBox {
        LayoutMirroring.enabled: Localization.rightToLeft
        LayoutMirroring.childrenInherit: true
        Button {
            objectName: "sosRecipientsCancel"
            text: Localization.texts.cancel
            flat: true
            onClicked: dialog.model.cancel()
        }
        FilledButton {
            objectName: "sosRecipientsConfirm"
            text: Localization.texts.continueLabel
            enabled: dialog.model ? dialog.model.confirmEnabled : false
            onClicked: dialog.model.confirm()
        }
    }
}
