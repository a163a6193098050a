import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// Asks before all stored messages are erased. A tap outside never closes it; while clearing,
// neither escape nor back does, and both buttons are disabled.
AlertDialogBox {
    id: dialog
    objectName: "clearHistoryDialog"
    property var model
    title: Localization.texts.clear_message_history_title
    text: model ? model.clearExplanation : ""
    closePolicy: model && model.clearing ? Popup.NoAutoClose : Popup.CloseOnEscape
    background: Rectangle {
        color: Theme.colors.surface
        radius: 12
    }

    footer: DialogButtonBox {
        Button {
            objectName: "clearHistoryCancel"
            text: Localization.texts.cancel
            flat: true
            enabled: !dialog.model.clearing
            onClicked: dialog.close()
        }
        Button {
            objectName: "clearHistoryConfirm"
            // The label is drawn inside: the button keeps its name for assistive tools.
            Accessible.name: Localization.texts.clear
            flat: true
            enabled: !dialog.model.clearing
            implicitWidth: Math.max(64, implicitContentWidth + leftPadding + rightPadding)
            contentItem: Item {
                implicitWidth: dialog.model.clearing ? 20 : clearLabel.implicitWidth
                implicitHeight: Math.max(20, clearLabel.implicitHeight)
                Label {
                    id: clearLabel
                    anchors.centerIn: parent
                    visible: !dialog.model.clearing
                    text: Localization.texts.clear
                    color: Theme.colors.error
                    font.weight: Font.Medium
                }
                BusyIndicator {
                    objectName: "clearHistoryProgress"
                    anchors.centerIn: parent
                    visible: dialog.model.clearing
                    running: visible
                    width: 20
                    height: 20
                }
            }
            onClicked: dialog.model.startClearHistory()
        }
    }
}
