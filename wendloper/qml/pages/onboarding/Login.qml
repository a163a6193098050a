import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The first profile form: a nickname, optionally a gender and two sharing choices. In the flow
// a save tells completed(); standing alone it asks for the root with rootRequested().
Item {
    id: page
    objectName: "login"
    property bool inFlow: false
    property string initialNickname
    property string initialGender
    property alias model: loginModel
    signal completed()
    signal rootRequested()

    LoginPageModel {
        id: loginModel
        objectName: "loginModel"
        hasCallback: page.inFlow
        initialNickname: page.initialNickname
        initialGender: page.initialGender
        onCompleted: {
            page.forceActiveFocus()
            page.completed()
        }
        onRootRequested: {
            page.forceActiveFocus()
            page.rootRequested()
        }
    }

    // An edit of the nickname field, as typing or pasting makes it.
    function edit(text) {
        nickname.applyEdit(text, text.length)
    }

    Loader {
        objectName: "loginAgeGate"
        anchors.fill: parent
        active: !loginModel.communicationAllowed
        sourceComponent: RoutePage { name: "AgeGatePage" }
    }

    Label {
        id: titleBar
        objectName: "loginTitle"
        visible: loginModel.communicationAllowed
        width: parent.width
        height: 56
        leftPadding: 16
        rightPadding: 16
        verticalAlignment: Text.AlignVCenter
        text: Localization.texts.login_title
        font.pixelSize: Math.round(22 * Theme.textScale)
        color: Theme.textColor
    }

    Flickable {
        id: scroller
        visible: loginModel.communicationAllowed
        anchors.fill: parent
        anchors.topMargin: titleBar.height
        clip: true
        contentWidth: width
        contentHeight: card.implicitHeight + 48

        ColumnLayout {
            id: card
            objectName: "loginCard"
            width: Math.min(scroller.width - 32, 560)
            x: (scroller.width - width) / 2
            y: 24
            spacing: 12

            OnboardingProgress {
                Layout.fillWidth: true
                step: 3
            }
            Label {
                objectName: "loginProtectedTitle"
                visible: loginModel.restricted
                Layout.fillWidth: true
                text: Localization.texts.protectedModeTitle
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(22 * Theme.textScale)
                color: Theme.textColor
            }
            Label {
                objectName: "loginProtectedDescription"
                visible: loginModel.restricted
                Layout.fillWidth: true
                text: Localization.texts.protectedModeDescription
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(14 * Theme.textScale)
                color: Theme.textColor
            }
            Label {
                Layout.fillWidth: true
                text: Localization.texts.nickname_prompt
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(16 * Theme.textScale)
                color: Theme.textColor
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                Icon {
                    objectName: "loginNicknameIcon"
                    name: "person"
                    color: Theme.colors.onSurfaceVariant
                }
                AppTextField {
                    id: nickname
                    objectName: "loginNickname"
                    Layout.fillWidth: true
                    Component.onCompleted: text = page.initialNickname
                    Accessible.name: Localization.texts.nickname_prompt
                    property string previous: page.initialNickname
                    property int previousCursor: page.initialNickname.length

                    function applyEdit(newText, cursor) {
                        const result = loginModel.editNickname(previous, previousCursor, newText, cursor)
                        if (result.text !== text) {
                            text = result.text
                        }
                        cursorPosition = result.cursor
                        previous = result.text
                        previousCursor = result.cursor
                    }
                    onTextEdited: applyEdit(text, cursorPosition)
                }
            }
            Label {
                objectName: "loginNicknameError"
                visible: loginModel.errorKey.length > 0
                Layout.fillWidth: true
                text: loginModel.errorKey.length > 0 ? Localization.texts[loginModel.errorKey] : ""
                wrapMode: Text.Wrap
                color: Theme.colors.error
            }
            Label {
                objectName: "loginNicknameAdjusted"
                visible: loginModel.adjustedHintShown
                Layout.fillWidth: true
                text: Localization.texts.nicknameAdjusted
                wrapMode: Text.Wrap
                color: Theme.colors.onSurfaceVariant
            }

            ReflowExpansionTile {
                objectName: "loginOptional"
                Layout.fillWidth: true
                title: Localization.texts.profileOptional

                Label {
                    Layout.fillWidth: true
                    Layout.margins: 16
                    text: Localization.texts.gender_prompt
                    wrapMode: Text.Wrap
                    font.pixelSize: Math.round(22 * Theme.textScale)
                    color: Theme.textColor
                }
                Flow {
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    spacing: 8
                    Repeater {
                        model: loginModel.genders
                        // A selectable chip: outlined, filled while selected.
                        ItemDelegate {
                            objectName: "gender-" + (modelData.value.length > 0 ? modelData.value : "none")
                            focusPolicy: Qt.StrongFocus
                            property bool selected: page.model.gender === modelData.value
                            text: Localization.texts[modelData.key]
                            contentItem: IconTextContent { iconName: control.selected ? "check" : ""; centred: false }
                            padding: 8
                            leftPadding: 12
                            rightPadding: 12
                            background: Rectangle {
                                radius: 8
                                color: parent.selected ? Theme.colors.secondaryContainer : "transparent"
                                border.width: parent.selected ? 0 : 1
                                border.color: Theme.colors.outline
                            }
                            Accessible.checkable: true
                            Accessible.checked: selected
                            onClicked: page.model.setGender(modelData.value)
                        }
                    }
                }
                ReflowSwitchListTile {
                    objectName: "loginVisible"
                    Layout.fillWidth: true
                    title: Localization.texts.profileVisible
                    checked: loginModel.visibleSwitchOn
                    changeAction: loginModel.visibleSwitchEnabled ? function (value) { loginModel.setDiscoverable(value) } : null
                }
                ReflowSwitchListTile {
                    objectName: "loginShareGender"
                    Layout.fillWidth: true
                    title: Localization.texts.profileShareGender
                    checked: loginModel.shareGender
                    changeAction: function (value) { loginModel.setShareGender(value) }
                }
            }

            FilledButton {
                objectName: "loginSave"
                Layout.fillWidth: true
                text: Localization.texts[loginModel.buttonKey]
                enabled: loginModel.buttonEnabled
                onClicked: loginModel.save()
            }
            ProgressBar {
                objectName: "loginSaving"
                visible: loginModel.saving
                indeterminate: true
                Layout.fillWidth: true
            }
            Label {
                objectName: "loginStorageFailure"
                visible: loginModel.storageFailure
                Layout.fillWidth: true
                text: Localization.texts.storageUnavailableBody
                wrapMode: Text.Wrap
                color: Theme.colors.error
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            Label {
                objectName: "loginInstructions"
                visible: !loginModel.canSave
                Layout.fillWidth: true
                text: Localization.texts.nickname_instructions
                wrapMode: Text.Wrap
                color: Theme.colors.onSurfaceVariant
            }
        }
    }
}
