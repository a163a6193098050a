import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// The private groups to tell "I'm safe", each with its joined members.
AppDialog {
    id: dialog
    objectName: "safetyChooserDialog"
    property var model
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 32 : 520, 520)
    modal: true
    title: Localization.texts.safetyConfigure
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onClosed: if (dialog.model) dialog.model.cancel()

    Connections {
        target: dialog.model
        function onCloseRequested() { dialog.close() }
    }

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
            spacing: 4
            Label {
                Layout.fillWidth: true
                text: Localization.texts.safetyChooseHint
                wrapMode: Text.Wrap
                color: Theme.textColor
            }
            Repeater {
                model: dialog.model ? dialog.model.rows : []
                delegate: CheckDelegate {
                    objectName: "safetyGroup-" + modelData.id
                    Layout.fillWidth: true
                    // Named, so that its box stands at the row's end rather than in its middle.
                    text: modelData.name
                    checked: modelData.checked
                    contentItem: ColumnLayout {
                        spacing: 2
                        NicknameText {
                            // A name starts where the row does, whatever its own direction.
                            horizontalAlignment: Localization.rightToLeft ? Text.AlignRight : Text.AlignLeft
                            Layout.fillWidth: true
                            Layout.rightMargin: parent.parent.mirrored ? 0 : 48
                            Layout.leftMargin: parent.parent.mirrored ? 48 : 0
                            nickname: modelData.name
                        }
                        Label {
                            Layout.fillWidth: true
                            Layout.rightMargin: parent.parent.mirrored ? 0 : 48
                            Layout.leftMargin: parent.parent.mirrored ? 48 : 0
                            text: modelData.members
                            horizontalAlignment: Text.AlignLeft
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            font.pixelSize: Math.round(13 * Theme.textScale)
                            color: Theme.colors.onSurfaceVariant
                        }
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
            objectName: "safetyChooserCancel"
            text: Localization.texts.cancel
            flat: true
            onClicked: dialog.model.cancel()
        }
        FilledButton {
            objectName: "safetyChooserConfirm"
            text: dialog.model && dialog.model.configureOnly ? Localization.texts.save_changes : Localization.texts.safetySend
            enabled: dialog.model ? dialog.model.confirmEnabled : false
            onClicked: dialog.model.confirm()
        }
    }
}
