import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The appearance row of the settings page, its choice sheet and its retry notice.
ReflowListTile {
    id: tile
    objectName: "appearance-choice"

    AppearanceTileController {
        id: controller
        objectName: "appearanceTileController"
    }
    property alias controller: controller

    title: controller.title
    subtitle: controller.subtitle
    titleObjectName: "appearanceTitle"
    subtitleObjectName: "appearanceSubtitle"
    trailingKind: "icon"
    leading: Component {
        Icon {
            // The automatic-brightness icon: a half-filled circle.
            objectName: "appearanceIcon"
            name: "contrast"
            font.pixelSize: 22
            color: Theme.colors.onSurfaceVariant
        }
    }
    trailing: Component {
        Icon {
            name: "chevron_right"; directional: true
            font.pixelSize: 24
            color: Theme.colors.onSurfaceVariant
        }
    }

    onTapped: sheet.open()

    Popup {
        id: sheet
        objectName: "appearanceSheet"
        parent: Overlay.overlay
        modal: true
        Overlay.modal: ModalScrim {}
        font.capitalization: Font.MixedCase
        width: Math.min(parent ? parent.width : 600, 600)
        x: parent ? (parent.width - width) / 2 : 0
        y: parent ? parent.height - height : 0
        height: Math.min(sheetContent.implicitHeight + topPadding + bottomPadding, parent ? parent.height : 800)
        padding: 8
        background: Rectangle {
            color: Theme.colors.surfaceContainerLow
            radius: 16
        }

        Flickable {
            anchors.fill: parent
            contentHeight: sheetContent.implicitHeight
            clip: true

            ColumnLayout {
                id: sheetContent
                width: parent.width
                spacing: 0

                Label {
                    Layout.fillWidth: true
                    Layout.margins: 16
                    text: controller.title
                    font.pixelSize: 20
                    font.weight: Font.Medium
                    color: Theme.textColor
                }
                Repeater {
                    model: controller.modeOptions
                    RadioDelegate {
                        objectName: modelData.key
                        Layout.fillWidth: true
                        text: modelData.label
                        checked: modelData.selected
                        onClicked: {
                            sheet.close()
                            controller.chooseMode(modelData.mode)
                        }
                    }
                }
                SwitchDelegate {
                    objectName: "appearance-contrast"
                    Layout.fillWidth: true
                    visible: controller.contrastOffered
                    text: controller.contrastLabel
                    checked: controller.contrast
                    onClicked: {
                        const value = checked
                        sheet.close()
                        controller.chooseContrast(value)
                    }
                }
            }
        }
    }

    Popup {
        id: notice
        objectName: "appearanceSaveNotice"
        parent: Overlay.overlay
        visible: controller.noticeVisible
        closePolicy: Popup.NoAutoClose
        width: Math.min(parent ? parent.width - 32 : 600, 600)
        x: parent ? (parent.width - width) / 2 : 0
        y: parent ? parent.height - height - 16 : 0
        padding: 12
        background: Rectangle {
            color: Theme.colors.inverseSurface
            radius: 4
        }
        contentItem: RowLayout {
            spacing: 12
            Label {
                Layout.fillWidth: true
                text: controller.noticeText
                wrapMode: Text.Wrap
                color: Theme.colors.onInverseSurface
            }
            Button {
                objectName: "appearanceRetry"
                text: controller.noticeActionText
                flat: true
                Material.foreground: Theme.colors.inversePrimary
                onClicked: controller.retry()
            }
        }
    }
}
