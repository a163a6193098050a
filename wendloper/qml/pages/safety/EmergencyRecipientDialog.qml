import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// Who gets the quick message: one row per contact or group; "result" is the chosen row counted from 1, 0 for none.
AppDialog {
    id: dialog
    objectName: "emergencyRecipientDialog"
    property var rows: []
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 32 : 520, 520)
    modal: true
    title: Localization.texts.expressRecipient
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    contentItem: Flickable {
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
            spacing: 0
            Label {
                objectName: "emergencyRecipientEmpty"
                Layout.fillWidth: true
                visible: dialog.rows.length === 0
                text: Localization.texts.arrivalNoRecipients
                wrapMode: Text.Wrap
                color: Theme.textColor
            }
            Repeater {
                model: dialog.rows
                delegate: ItemDelegate {
                    objectName: "emergencyRecipient-" + modelData.key
                    focusPolicy: Qt.StrongFocus
                    Accessible.name: modelData.name
                    Layout.fillWidth: true
                    contentItem: RowLayout {
                        spacing: 16
                        Icon {
                            name: modelData.group ? "group" : "person"
                            color: Theme.textColor
                            Accessible.ignored: true
                        }
                        NicknameText {
                            // A name starts where the row does, whatever its own direction.
                            horizontalAlignment: Localization.rightToLeft ? Text.AlignRight : Text.AlignLeft
                            Layout.fillWidth: true
                            nickname: modelData.name
                        }
                    }
                    onClicked: {
                        dialog.result = index + 1
                        dialog.close()
                    }
                }
            }
        }
    }
    footer: DialogButtonBox {
        LayoutMirroring.enabled: Localization.rightToLeft
        LayoutMirroring.childrenInherit: true
        Button {
            objectName: "emergencyRecipientCancel"
            text: Localization.texts.cancel
            flat: true
            onClicked: dialog.close()
        }
    }
}
