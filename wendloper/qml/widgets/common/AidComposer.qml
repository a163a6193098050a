import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The mutual-aid composer: need or offer, category, the need's presets and the description.
// Its model decides what is enabled and hands the draft to the opener's publish callback; a tap
// outside never closes it, and nothing closes it while the post is being sent.
AppDialog {
    id: dialog
    // Drawn here: the style's elevated surface does not render offscreen.
    objectName: "aidComposer"
    property alias model: model

    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 32 : 480, 480)
    height: Math.min(implicitHeight, parent ? parent.height - 32 : implicitHeight)
    modal: true
    focus: true
    closePolicy: model.sending ? Popup.NoAutoClose : Popup.CloseOnEscape
    padding: 16

    AidComposerModel {
        id: model
        objectName: "aidComposerModel"
        onCloseRequested: dialog.close()
        onChanged: {
            if (details.text !== model.details)
                details.text = model.details
        }
    }

    contentItem: Flickable {
        id: scroll
        implicitHeight: content.implicitHeight
        contentWidth: width
        contentHeight: content.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: content
            objectName: "aid-composer-content"
            width: scroll.width
            spacing: 8

            Label {
                objectName: "aid-title"
                Layout.fillWidth: true
                text: Localization.texts.aidTitle
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(22 * Theme.textScale)
                color: Theme.textColor
                Accessible.role: Accessible.Heading
            }

            Repeater {
                model: [false, true]
                delegate: ItemDelegate {
                    required property bool modelData
                    objectName: modelData ? "aid-offer" : "aid-need"
                    focusPolicy: Qt.StrongFocus
                    Layout.fillWidth: true
                    enabled: !dialog.model.sending
                    checkable: true
                    checked: dialog.model.offer === modelData
                    text: modelData ? Localization.texts.aidOffer : Localization.texts.aidNeed
                    Accessible.role: Accessible.RadioButton
                    contentItem: RowLayout {
                        spacing: 16
                        Icon {
                            name: parent.parent.checked ? "radio_button_checked" : "radio_button_unchecked"
                            font.pixelSize: 20
                            color: Theme.colors.primary
                            Accessible.ignored: true
                        }
                        Label {
                            Layout.fillWidth: true
                            text: parent.parent.text
                            wrapMode: Text.Wrap
                            color: Theme.textColor
                        }
                    }
                    onClicked: dialog.model.chooseType(modelData)
                }
            }

            ItemDelegate {
                objectName: "aid-category"
                focusPolicy: Qt.StrongFocus
                Accessible.name: Localization.texts.aidCategory
                Layout.fillWidth: true
                enabled: !model.sending
                onClicked: {
                    details.focus = false
                    categories.open()
                }
                contentItem: RowLayout {
                    spacing: 16
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            Layout.fillWidth: true
                            text: Localization.texts.aidCategory
                            color: Theme.textColor
                            wrapMode: Text.Wrap
                        }
                        Label {
                            objectName: "aid-category-label"
                            Layout.fillWidth: true
                            text: model.categoryLabel
                            color: Theme.colors.onSurfaceVariant
                            wrapMode: Text.Wrap
                        }
                    }
                    Icon {
                        name: "expand_more"
                        font.pixelSize: 20
                        color: Theme.textColor
                        Accessible.ignored: true
                    }
                }
            }

            ReflowExpansionTile {
                objectName: "aid-presets"
                visible: model.showsPresets
                title: Localization.texts.expressTitle
                Repeater {
                    model: dialog.model.presets
                    delegate: ItemDelegate {
                        required property var modelData
                        objectName: "aid-preset-" + modelData.code
                        focusPolicy: Qt.StrongFocus
                        Layout.fillWidth: true
                        enabled: !dialog.model.sending
                        text: modelData.text
                        onClicked: dialog.model.applyPreset(modelData.code)
                    }
                }
            }

            AppTextArea {
                id: details
                objectName: "aid-details"
                horizontalAlignment: Text.AlignLeft
                Layout.fillWidth: true
                enabled: !model.sending
                placeholderText: Localization.texts.aidDetails
                wrapMode: TextEdit.Wrap
                inputMethodHints: Qt.ImhMultiLine
                Layout.minimumHeight: 2 * font.pixelSize * 1.5 + topPadding + bottomPadding
                Layout.maximumHeight: 5 * font.pixelSize * 1.5 + topPadding + bottomPadding
                onTextChanged: {
                    if (text !== model.details)
                        model.editDetails(text)
                }
            }
            Label {
                objectName: "aid-details-helper"
                Layout.fillWidth: true
                visible: model.detailsBlank || model.detailsError.length > 0
                text: model.detailsError.length > 0 ? model.detailsError : Localization.texts.aidDetails
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: model.detailsError.length > 0 ? Theme.colors.error : Theme.colors.onSurfaceVariant
            }

            Label {
                Layout.fillWidth: true
                text: Localization.texts.areaVisible
                wrapMode: Text.Wrap
                color: Theme.textColor
            }
            ReflowExpansionTile {
                objectName: "aid-public-details"
                title: Localization.texts.learnMore
                Label {
                    Layout.fillWidth: true
                    Layout.margins: 16
                    text: Localization.texts.areaIntro
                    wrapMode: Text.Wrap
                    color: Theme.textColor
                }
            }

            Label {
                objectName: "aid-error"
                Layout.fillWidth: true
                visible: model.errorText.length > 0
                text: model.errorText
                wrapMode: Text.Wrap
                color: Theme.colors.error
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }

            FilledButton {
                objectName: "aid-publish"
                Layout.fillWidth: true
                enabled: model.canPublish
                text: model.publishLabel
                onClicked: model.startSend()
            }
            Button {
                objectName: "aid-cancel"
                Layout.fillWidth: true
                flat: true
                enabled: !model.sending
                text: Localization.texts.cancel
                onClicked: dialog.close()
            }
        }
    }

    // The category dialog: one row per category, the current one checked.
    AppDialog {
        id: categories
        objectName: "aid-category-dialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(parent ? parent.width - 32 : 480, 480)
        height: Math.min(implicitHeight, parent ? parent.height - 32 : implicitHeight)
        modal: true
        padding: 8

        contentItem: Flickable {
            id: categoryScroll
            implicitHeight: categoryList.implicitHeight
            contentWidth: width
            contentHeight: categoryList.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds

            ColumnLayout {
                id: categoryList
                objectName: "aid-category-list"
                width: categoryScroll.width
                spacing: 0
                Label {
                    Layout.fillWidth: true
                    Layout.margins: 16
                    text: Localization.texts.aidCategory
                    font.pixelSize: Math.round(20 * Theme.textScale)
                    color: Theme.textColor
                    Accessible.role: Accessible.Heading
                }
                Repeater {
                    model: dialog.model.categories
                    delegate: ItemDelegate {
                        required property var modelData
                        objectName: "aid-category-" + modelData.code
                        focusPolicy: Qt.StrongFocus
                        Accessible.name: modelData.label
                        Layout.fillWidth: true
                        contentItem: RowLayout {
                            spacing: 16
                            Icon {
                                name: modelData.icon
                                font.pixelSize: 20
                                color: Theme.colors.onSurfaceVariant
                                Accessible.ignored: true
                            }
                            Label {
                                Layout.fillWidth: true
                                text: modelData.label
                                wrapMode: Text.Wrap
                                color: Theme.textColor
                            }
                            Icon {
                                visible: modelData.current
                                name: "check"
                                font.pixelSize: 20
                                color: Theme.colors.primary
                            }
                        }
                        onClicked: {
                            categories.close()
                            dialog.model.chooseCategory(modelData.code)
                        }
                    }
                }
                Button {
                    objectName: "aid-category-cancel"
                    Layout.alignment: Qt.AlignRight
                    flat: true
                    text: Localization.texts.cancel
                    onClicked: categories.close()
                }
            }
        }
    }
}
