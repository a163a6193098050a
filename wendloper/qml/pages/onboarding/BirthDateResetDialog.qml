import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// Erasing every local datum to enter another birth date. A tap outside does not close it, and
// nothing closes it while the reset runs.
AppDialog {
    id: dialog
    objectName: "birthDateResetDialog"
    property alias model: model
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 400, 560)
    title: Localization.texts.correctBirthDate
    modal: true
    closePolicy: model.resetting ? Popup.NoAutoClose : Popup.CloseOnEscape

    BirthDateResetDialogModel {
        id: model
        objectName: "birthDateResetDialogModel"
    }

    contentItem: Flickable {
        implicitHeight: Math.min(body.implicitHeight, dialog.parent ? dialog.parent.height * 0.6 : 400)
        contentWidth: width
        contentHeight: body.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ColumnLayout {
            id: body
            width: parent.width
            spacing: 12
            Label {
                objectName: "birth-date-reset-explanation"
                Layout.fillWidth: true
                text: Localization.texts.birthDateResetExplanation
                wrapMode: Text.Wrap
                color: Theme.textColor
            }
            Label {
                objectName: "birth-date-reset-error"
                Layout.fillWidth: true
                visible: model.errorText.length > 0
                text: model.errorText
                wrapMode: Text.Wrap
                color: Theme.colors.error
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
        }
    }

    footer: DialogButtonBox {
        Button {
            objectName: "cancel-birth-date-reset"
            text: Localization.texts.cancel
            flat: true
            enabled: !model.resetting
            onClicked: dialog.close()
        }
        Button {
            objectName: "confirm-birth-date-reset"
            text: Localization.texts.birthDateResetAction
            enabled: !model.resetting
            Material.background: Theme.colors.error
            Material.foreground: Theme.colors.onError
            // Drawn here: the style's raised button does not render offscreen.
            background: Rectangle {
                implicitHeight: 48
                radius: Theme.buttonRadius
                color: Theme.colors.error
                opacity: parent.enabled ? 1 : 0.38
            }
            onClicked: model.startReset()
            icon.source: ""
            contentItem: RowLayout {
                spacing: 8
                BusyIndicator {
                    objectName: "birth-date-reset-progress"
                    visible: model.resetting
                    running: visible
                    padding: 0
                    Layout.preferredWidth: 18
                    Layout.preferredHeight: 18
                    Material.accent: Theme.colors.onError
                }
                // The restart mark: an open circle with an arrow head.
                Canvas {
                    visible: !model.resetting
                    Layout.preferredWidth: 18
                    Layout.preferredHeight: 18
                    property color tint: Theme.colors.onError
                    onTintChanged: requestPaint()
                    onPaint: {
                        var ctx = getContext("2d")
                        ctx.reset()
                        ctx.strokeStyle = tint
                        ctx.fillStyle = tint
                        ctx.lineWidth = 2
                        ctx.beginPath()
                        ctx.arc(9, 10, 6, -Math.PI * 0.35, Math.PI * 1.5)
                        ctx.stroke()
                        ctx.beginPath()
                        ctx.moveTo(9, 0)
                        ctx.lineTo(14, 4)
                        ctx.lineTo(9, 8)
                        ctx.closePath()
                        ctx.fill()
                    }
                }
                Label {
                    text: Localization.texts.birthDateResetAction
                    color: Theme.colors.onError
                    font.weight: Theme.labelLargeWeight
                }
            }
        }
    }
}
