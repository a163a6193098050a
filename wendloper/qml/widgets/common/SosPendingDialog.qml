import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// The SOS sends that wait or failed: abandon one, or retry them all. It follows the sender's list
// while open and closes only through Close or a dismissal.
AppDialog {
    id: dialog
    objectName: "sosPendingDialog"
    property var model
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 520, 520)
    title: "SOS"
    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    contentItem: Flickable {
        implicitHeight: Math.min(content.implicitHeight, dialog.parent ? dialog.parent.height * 0.6 : 400)
        contentWidth: width
        contentHeight: content.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ColumnLayout {
            id: content
            width: parent.width
            spacing: 8
            Label {
                Layout.fillWidth: true
                text: Localization.texts.sosPending
                wrapMode: Text.Wrap
                color: Theme.textColor
            }
            Label {
                objectName: "sos-pending-storage"
                Layout.fillWidth: true
                visible: dialog.model && dialog.model.storageNotice
                text: Localization.texts.storageUnavailableBody
                wrapMode: Text.Wrap
                color: Theme.textColor
            }
            Repeater {
                model: dialog.model ? dialog.model.rows : []
                RowLayout {
                    objectName: "sos-pending-job"
                    Layout.fillWidth: true
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 0
                        NicknameText {
                            // A name starts where the row does, whatever its own direction.
                            horizontalAlignment: Localization.rightToLeft ? Text.AlignRight : Text.AlignLeft
                            Layout.fillWidth: true
                            nickname: modelData.name
                        }
                        Label {
                            text: modelData.status
                            color: Theme.textColor
                        }
                    }
                    ToolButton {
                        objectName: "sos-pending-abandon"
                        contentItem: Icon { name: "close" }
                        ToolTip.text: Localization.texts.safetyCancelPending
                        ToolTip.visible: hovered
                        Accessible.name: Localization.texts.safetyCancelPending
                        onClicked: dialog.model.requestAbandon(modelData.id)
                    }
                }
            }
        }
    }

    footer: DialogButtonBox {
        Button {
            objectName: "sos-pending-close"
            text: Localization.texts.close
            Accessible.name: Localization.texts.close
            flat: true
            onClicked: dialog.close()
        }
        FilledButton {
            objectName: "sos-pending-retry"
            text: Localization.texts.retryAction
            Accessible.name: Localization.texts.retryAction
            enabled: dialog.model && dialog.model.retryEnabled
            onClicked: dialog.model.requestRetry()
        }
    }
}
