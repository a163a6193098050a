import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// The bottom sheet that shows the page's current edit sheet; closing it without an answer
// dismisses the sheet.
Popup {
    id: host
    objectName: "socialSheet"
    property var sheet: null
    x: 0
    y: parent ? parent.height - height : 0
    width: parent ? parent.width : 0
    height: Math.min(content.implicitHeight + 32, parent ? parent.height : content.implicitHeight + 32)
    padding: 0
    modal: true
    Overlay.modal: ModalScrim {}
    font.capitalization: Font.MixedCase
    visible: sheet !== null
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onClosed: if (sheet !== null && !sheet.finished) sheet.dismiss()
    background: Rectangle {
        color: Theme.colors.surface
        radius: 16
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 16; color: parent.color }
    }

    Flickable {
        anchors.fill: parent
        anchors.margins: 16
        contentHeight: content.implicitHeight
        clip: true
        ColumnLayout {
            id: content
            width: parent.width
            spacing: 8
            Label {
                objectName: "sheetTitle"
                text: host.sheet ? host.sheet.title : ""
                font.pixelSize: Math.round(22 * Theme.textScale)
                Accessible.role: Accessible.Heading
            }
            Loader {
                Layout.fillWidth: true
                sourceComponent: !host.sheet ? null
                    : host.sheet.kind === "status" ? statusSheet
                    : host.sheet.kind === "visibility" ? visibilitySheet
                    : host.sheet.kind === "interests" ? interestsSheet
                    : host.sheet.kind === "about" ? aboutSheet
                    : host.sheet.kind === "avatar" ? avatarSheet
                    : photoMenu
            }
        }
    }

    Component {
        id: statusSheet
        ColumnLayout {
            Repeater {
                model: host.sheet.availabilities
                ItemDelegate {
                    objectName: "status-availability-" + modelData.code
                    focusPolicy: Qt.StrongFocus
                    Layout.fillWidth: true
                    text: modelData.label
                    contentItem: IconTextContent { iconName: modelData.selected ? "check" : ""; centred: false }
                    highlighted: modelData.selected
                    onClicked: host.sheet.selectAvailability(modelData.code)
                }
            }
            MenuSeparator { visible: host.sheet.durations.length > 0; Layout.fillWidth: true }
            Repeater {
                model: host.sheet.durations
                ItemDelegate {
                    objectName: "status-duration-" + modelData.index
                    focusPolicy: Qt.StrongFocus
                    Layout.fillWidth: true
                    text: modelData.label
                    contentItem: IconTextContent { iconName: modelData.selected ? "check" : ""; centred: false }
                    highlighted: modelData.selected
                    onClicked: host.sheet.selectDuration(modelData.index)
                }
            }
            FilledButton {
                objectName: "sheet-apply"
                Layout.fillWidth: true
                text: Localization.texts.apply_button
                onClicked: host.sheet.apply()
            }
        }
    }

    Component {
        id: visibilitySheet
        ColumnLayout {
            Label {
                visible: host.sheet.ageNote
                Layout.fillWidth: true
                wrapMode: Text.WordWrap
                text: Localization.texts.socialProfileAgePublicAt18
            }
            Label {
                visible: host.sheet.notice.length > 0
                Layout.fillWidth: true
                wrapMode: Text.WordWrap
                text: host.sheet.notice
                font.weight: host.sheet.hintWeightLabels ? Theme.labelLargeWeight : Font.Normal
            }
            Label {
                visible: host.sheet.hint.length > 0
                Layout.fillWidth: true
                wrapMode: Text.WordWrap
                text: host.sheet.hint
                font.weight: Theme.labelLargeWeight
            }
            Repeater {
                model: host.sheet.options
                ItemDelegate {
                    objectName: "visibility-option-" + modelData.code
                    focusPolicy: Qt.StrongFocus
                    Layout.fillWidth: true
                    text: modelData.label
                    contentItem: IconTextContent { iconName: modelData.selected ? "check" : ""; centred: false }
                    font.weight: host.sheet.hintWeightLabels ? Theme.labelLargeWeight : Font.Normal
                    opacity: modelData.inert ? 0.5 : 1
                    onClicked: host.sheet.tap(modelData.code)
                }
            }
        }
    }

    Component {
        id: interestsSheet
        ColumnLayout {
            Repeater {
                model: host.sheet.rows
                CheckDelegate {
                    objectName: "interest-" + modelData.code
                    Layout.fillWidth: true
                    text: modelData.label
                    checked: modelData.checked
                    onClicked: host.sheet.toggle(modelData.code)
                }
            }
            FilledButton {
                objectName: "sheet-apply"
                Layout.fillWidth: true
                text: Localization.texts.apply_button
                onClicked: host.sheet.apply()
            }
        }
    }

    Component {
        id: aboutSheet
        ColumnLayout {
            AppTextArea {
                id: about
                objectName: "about-field"
                horizontalAlignment: Text.AlignLeft
                Layout.fillWidth: true
                Layout.minimumHeight: 72
                wrapMode: TextEdit.Wrap
                text: host.sheet.text
                Accessible.name: Localization.texts.socialProfileAbout
                property string previous: host.sheet.text
                onTextChanged: {
                    if (text === previous)
                        return
                    var result = host.sheet.edit(previous, previous.length, text, cursorPosition, preeditText.length > 0)
                    previous = result.text
                    if (result.text !== text) {
                        text = result.text
                        cursorPosition = result.cursor
                    }
                }
            }
            Label { objectName: "about-counter"; text: host.sheet.counter }
            Label {
                visible: host.sheet.adjusted
                text: Localization.texts.socialProfileTextAdjusted
            }
            FilledButton {
                objectName: "sheet-apply"
                Layout.fillWidth: true
                text: Localization.texts.apply_button
                onClicked: host.sheet.apply()
            }
        }
    }

    Component {
        id: avatarSheet
        ColumnLayout {
            SocialAvatar {
                objectName: "avatar-preview"
                Layout.alignment: Qt.AlignHCenter
                size: 40
                avatarColor: host.sheet.colour
                avatarSymbol: host.sheet.previewSymbol
            }
            Label { text: Localization.texts.socialProfileInitialOrEmoji; Accessible.ignored: true }
            AppTextField {
                objectName: "avatar-field"
                Layout.fillWidth: true
                text: host.sheet.symbolText
                Accessible.name: Localization.texts.socialProfileInitialOrEmoji
                property string previous: host.sheet.symbolText
                onTextChanged: {
                    if (text === previous)
                        return
                    var result = host.sheet.edit(previous, previous.length, text, cursorPosition, preeditText.length > 0)
                    previous = result.text
                    if (result.text !== text) {
                        text = result.text
                        cursorPosition = result.cursor
                    }
                }
            }
            Label {
                visible: host.sheet.adjusted
                text: Localization.texts.socialProfileTextAdjusted
            }
            Repeater {
                model: host.sheet.colours
                ItemDelegate {
                    objectName: "avatar-colour-" + modelData.code
                    focusPolicy: Qt.StrongFocus
                    Accessible.name: modelData.label
                    Layout.fillWidth: true
                    highlighted: modelData.selected
                    onClicked: host.sheet.selectColour(modelData.code)
                    contentItem: RowLayout {
                        SocialAvatar { size: 20; avatarColor: modelData.code; avatarSymbol: host.sheet.previewSymbol }
                        Label { Layout.fillWidth: true; text: modelData.label }
                        Icon { visible: modelData.selected; name: "check"}
                    }
                }
            }
            FilledButton {
                objectName: "sheet-apply"
                Layout.fillWidth: true
                text: Localization.texts.apply_button
                onClicked: host.sheet.apply()
            }
        }
    }

    Component {
        id: photoMenu
        ColumnLayout {
            Label {
                Layout.fillWidth: true
                wrapMode: Text.WordWrap
                text: host.sheet.hint
                font.weight: Theme.labelLargeWeight
            }
            Button {
                objectName: "photo-choose"
                Layout.fillWidth: true
                flat: true
                text: Localization.texts.socialProfileChoosePhoto
                onClicked: host.sheet.choose()
            }
            Button {
                objectName: "photo-remove"
                visible: host.sheet.removeShown
                Layout.fillWidth: true
                flat: true
                text: Localization.texts.socialProfileRemovePhoto
                onClicked: host.sheet.remove()
            }
        }
    }
}
