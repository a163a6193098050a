import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// Starts a trip: who is notified, how long it takes and an optional note, then a review before the
// check-in is entrusted. Every rule lives in the model.
AppDialog {
    id: dialog
    objectName: "arrivalCreationDialog"
    property var model
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 32 : 560, 560)
    title: Localization.texts.arrivalCreate
    modal: true
    closePolicy: dialog.model && dialog.model.sending ? Popup.NoAutoClose
                                                      : Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onClosed: if (dialog.model) dialog.model.cancel()

    Connections {
        target: dialog.model
        function onCloseRequested() { dialog.close() }
        function onChanged() {
            if (dialog.model.previewing && !review.opened)
                review.open()
        }
    }

    contentItem: Flickable {
        LayoutMirroring.enabled: Localization.rightToLeft
        LayoutMirroring.childrenInherit: true
        implicitHeight: Math.min(content.implicitHeight, dialog.parent ? dialog.parent.height * 0.7 : 500)
        contentWidth: width
        contentHeight: content.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        ColumnLayout {
            id: content
            width: parent.width
            spacing: 8
            Label {
                Layout.fillWidth: true
                text: Localization.texts.arrivalIntro
                wrapMode: Text.Wrap
            }
            Label {
                Layout.fillWidth: true
                text: Localization.texts.arrivalRecipients
                font.bold: true
                Accessible.role: Accessible.Heading
            }
            Label {
                objectName: "arrivalNoRecipients"
                Layout.fillWidth: true
                visible: text.length > 0
                text: dialog.model ? dialog.model.emptyHint : ""
                wrapMode: Text.Wrap
            }
            Repeater {
                model: dialog.model ? dialog.model.recipients : []
                delegate: CheckDelegate {
                    required property var modelData
                    objectName: "arrivalRecipient-" + modelData.key
                    Layout.fillWidth: true
                    text: modelData.name
                    contentItem: IconTextContent { iconName: modelData.group ? "group" : "person"; centred: false }
                    checked: modelData.checked
                    enabled: !dialog.model.sending
                    onToggled: dialog.model.toggle(modelData.key)
                }
            }
            Label {
                Layout.fillWidth: true
                text: Localization.texts.arrivalDuration
                font.bold: true
                Accessible.role: Accessible.Heading
                wrapMode: Text.Wrap
            }
            Flow {
                Layout.fillWidth: true
                spacing: 8
                Repeater {
                    model: dialog.model ? dialog.model.chips : []
                    delegate: Button {
                        id: chip
                        required property var modelData
                        objectName: "arrivalChip-" + modelData.minutes
                        text: modelData.label
                        checkable: true
                        checked: modelData.selected
                        highlighted: modelData.selected
                        // Drawn here: the style's raised button does not render offscreen.
                        background: Rectangle {
                            implicitHeight: 32
                            radius: 8
                            color: chip.checked ? Theme.colors.secondaryContainer : "transparent"
                            border.width: chip.checked ? 0 : 1
                            border.color: Theme.colors.outline
                            opacity: chip.enabled ? 1 : 0.38
                        }
                        contentItem: Label {
                            text: chip.text
                            font: chip.font
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                            color: chip.checked ? Theme.colors.onSecondaryContainer : Theme.textColor
                        }
                        enabled: !dialog.model.sending
                        onClicked: dialog.model.chooseDuration(modelData.minutes)
                    }
                }
            }
            AppTextField {
                id: durationField
                objectName: "arrivalDurationField"
                Layout.fillWidth: true
                inputMethodHints: Qt.ImhDigitsOnly
                placeholderText: dialog.model ? dialog.model.durationHint : ""
                Accessible.name: Localization.texts.arrivalDuration
                enabled: dialog.model ? !dialog.model.sending : false
                text: dialog.model ? dialog.model.duration : ""
                onTextEdited: dialog.model.duration = text
            }
            Label {
                objectName: "arrivalDurationError"
                Layout.fillWidth: true
                visible: text.length > 0
                text: dialog.model ? dialog.model.durationError : ""
                color: Theme.colors.error
                wrapMode: Text.Wrap
            }
            AppTextArea {
                objectName: "arrivalNoteField"
                horizontalAlignment: Text.AlignLeft
                Layout.fillWidth: true
                Layout.minimumHeight: 64
                placeholderText: Localization.texts.arrivalNoteHint
                wrapMode: TextArea.Wrap
                inputMethodHints: Qt.ImhNone
                enabled: dialog.model ? !dialog.model.sending : false
                text: dialog.model ? dialog.model.note : ""
                onTextChanged: if (dialog.model && text !== dialog.model.note) dialog.model.note = text
            }
            Label {
                objectName: "arrivalNoteError"
                Layout.fillWidth: true
                visible: text.length > 0
                text: dialog.model ? dialog.model.noteError : ""
                color: Theme.colors.error
                wrapMode: Text.Wrap
            }
            Label {
                objectName: "arrivalDialogError"
                Layout.fillWidth: true
                visible: text.length > 0
                text: dialog.model ? dialog.model.error : ""
                color: Theme.colors.error
                wrapMode: Text.Wrap
                Accessible.role: Accessible.AlertMessage
            }
        }
    }

    footer: DialogButtonBox {
        Button {
            objectName: "arrivalDialogCancel"
            text: Localization.texts.cancel
            flat: true
            enabled: dialog.model ? !dialog.model.sending : false
            onClicked: dialog.close()
        }
        Button {
            objectName: "arrivalPreview"
            text: Localization.texts.arrivalPreview
            flat: true
            enabled: dialog.model ? dialog.model.previewEnabled : false
            onClicked: dialog.model.preview()
        }
    }

    AppDialog {
        id: review
        objectName: "arrivalReviewDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(parent ? parent.width - 32 : 520, 520)
        modal: true
        title: Localization.texts.arrivalPreview
        readonly property var data: dialog.model ? dialog.model.review : ({})
        property bool answered: false
        onOpened: answered = false
        onClosed: if (!answered && dialog.model) dialog.model.answerReview(false)
        contentItem: Flickable {
            LayoutMirroring.enabled: Localization.rightToLeft
            LayoutMirroring.childrenInherit: true
            implicitHeight: Math.min(reviewContent.implicitHeight, review.parent ? review.parent.height * 0.6 : 400)
            contentWidth: width
            contentHeight: reviewContent.implicitHeight
            clip: true
            ColumnLayout {
                id: reviewContent
                width: parent.width
                spacing: 6
                Label {
                    objectName: "arrivalReviewDuration"
                    text: review.data.duration || ""
                    font.pixelSize: Math.round(24 * Theme.textScale)
                }
                Label {
                    Layout.fillWidth: true
                    visible: text.length > 0
                    text: review.data.note || ""
                    textFormat: Text.PlainText
                    horizontalAlignment: Text.AlignLeft
                    wrapMode: Text.Wrap
                }
                Repeater {
                    model: review.data.targets || []
                    delegate: ColumnLayout {
                        required property var modelData
                        Layout.fillWidth: true
                        Label {
                            Layout.fillWidth: true
                            text: modelData.name
                            textFormat: Text.PlainText
                            horizontalAlignment: Text.AlignLeft
                            font.bold: true
                        }
                        Label {
                            Layout.fillWidth: true
                            visible: text.length > 0
                            text: modelData.members
                            textFormat: Text.PlainText
                            horizontalAlignment: Text.AlignLeft
                            wrapMode: Text.Wrap
                        }
                    }
                }
                Repeater {
                    model: review.data.requirements || []
                    delegate: Label {
                        required property string modelData
                        Layout.fillWidth: true
                        text: modelData
                        wrapMode: Text.Wrap
                        color: Theme.colors.onSurfaceVariant
                    }
                }
                Label {
                    objectName: "arrivalConsentWarning"
                    Layout.fillWidth: true
                    visible: text.length > 0
                    text: review.data.consent || ""
                    wrapMode: Text.Wrap
                }
            }
        }
        footer: DialogButtonBox {
            Button {
                objectName: "arrivalReviewCancel"
                text: Localization.texts.cancel
                flat: true
                onClicked: review.close()
            }
            Button {
                objectName: "arrivalSend"
                text: Localization.texts.arrivalSend
                flat: true
                onClicked: {
                    review.answered = true
                    review.close()
                    dialog.model.answerReview(true)
                }
            }
        }
    }
}
