import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The last onboarding step: the profile form, then the uses page and the settings page. All
// decisions are the flow model's; this file only lays them out.
Item {
    id: page
    objectName: "initialProfileFlow"
    property bool profileSaved: false
    property alias flow: flow
    signal profileSavedRequested()
    signal backRequested()
    signal finishedRequested()

    InitialProfileFlow {
        id: flow
        objectName: "initialProfileFlowModel"
        profileSaved: page.profileSaved
        onProfileSavedRequested: page.profileSavedRequested()
        onBackRequested: page.backRequested()
        onFinishedRequested: page.finishedRequested()
        layoutWidth: setup.width
        layoutHeight: setup.height
    }

    Loader {
        objectName: "profileStage"
        anchors.fill: parent
        active: !flow.profileSaved
        sourceComponent: Login {
            inFlow: true
            initialNickname: flow.initialNickname
            initialGender: flow.initialGender
            onCompleted: flow.profileFormSaved()
        }
    }

    // The setup pages: a top bar, the scrolling content and the action area below it, or at
    // its end when the window is too short for both.
    Item {
        id: setup
        objectName: "setupStage"
        anchors.fill: parent
        visible: flow.profileSaved
        focus: visible
        Keys.onBackPressed: flow.back()
        Keys.onEscapePressed: flow.back()
        // Alt with the arrow that points back, as on the navigator's pages.
        Shortcut {
            enabled: setup.visible
            sequences: [setup.LayoutMirroring.enabled ? "Alt+Right" : "Alt+Left"]
            onActivated: flow.back()
        }

        Rectangle {
            id: topBar
            objectName: "setupTopBar"
            width: parent.width
            height: flow.topBarHeight
            color: Theme.background
            z: 1
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 4
                anchors.rightMargin: 8
                ToolButton {
                    objectName: "setupBack"
                    contentItem: Icon { name: "arrow_back"; directional: true }
                    Accessible.name: Localization.texts.close
                    font.pixelSize: 20
                    onClicked: flow.back()
                }
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "setupTopSkip"
                    visible: flow.skipInTopBar
                    flat: true
                    Layout.maximumWidth: flow.topSkipMaxWidth
                    text: Localization.texts.setupSkip
                    enabled: flow.skipEnabled
                    onClicked: flow.skip()
                }
            }
        }

        Flickable {
            id: scroller
            objectName: "setupScroll"
            // Each page keeps its own scroll position: the one left is kept, the one shown comes back.
            readonly property bool settingsShown: flow.onSettings
            property bool heldSettings: false
            property real usesY: 0
            property real settingsY: 0
            onSettingsShownChanged: {
                if (heldSettings === settingsShown)
                    return
                if (heldSettings)
                    settingsY = contentY
                else
                    usesY = contentY
                heldSettings = settingsShown
                contentY = settingsShown ? settingsY : usesY
            }
            anchors.top: topBar.bottom
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: fixedActions.top
            clip: true
            contentWidth: width
            contentHeight: content.implicitHeight + 24 + 72

            ColumnLayout {
                id: content
                width: flow.contentWidth
                x: (scroller.width - width) / 2
                y: 24
                spacing: 0

                OnboardingProgress {
                    Layout.fillWidth: true
                    step: 4
                }
                Label {
                    objectName: "setupTitle"
                    Layout.fillWidth: true
                    Layout.bottomMargin: 24
                    text: Localization.texts[flow.titleKey]
                    wrapMode: Text.Wrap
                    font.pixelSize: Math.round(24 * Theme.textScale)
                    color: Theme.textColor
                    Accessible.role: Accessible.Heading
                }
                Loader {
                    Layout.fillWidth: true
                    active: !flow.onSettings
                    visible: active
                    sourceComponent: usesRows
                }
                Loader {
                    Layout.fillWidth: true
                    active: flow.onSettings
                    visible: active
                    sourceComponent: settingsRows
                }
                Loader {
                    objectName: "scrollingActions"
                    Layout.fillWidth: true
                    Layout.topMargin: 16
                    active: flow.compact
                    sourceComponent: actions
                }
            }
        }

        Loader {
            id: fixedActions
            objectName: "fixedActions"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: active && item ? item.implicitHeight + 32 : 0
            active: !flow.compact
            sourceComponent: Item {
                implicitHeight: fixedColumn.implicitHeight
                Loader {
                    id: fixedColumn
                    width: flow.contentWidth
                    x: (parent.width - width) / 2
                    y: 16
                    sourceComponent: actions
                }
            }
        }

        Component {
            id: actions
            ColumnLayout {
                spacing: 8
                FilledButton {
                    objectName: "setupContinue"
                    visible: !flow.onSettings
                    Layout.fillWidth: true
                    Layout.leftMargin: 32
                    Layout.rightMargin: 32
                    Layout.preferredHeight: flow.mainButtonHeight
                    text: Localization.texts.bleContinue
                    enabled: flow.continueEnabled
                    onClicked: flow.pressContinue()
                }
                FilledButton {
                    objectName: "setupFinish"
                    visible: flow.onSettings
                    Layout.fillWidth: true
                    Layout.leftMargin: 32
                    Layout.rightMargin: 32
                    Layout.preferredHeight: flow.mainButtonHeight
                    text: Localization.texts.finishProfile
                    enabled: flow.finishEnabled
                    onClicked: flow.pressFinish()
                }
                Button {
                    objectName: "setupSkip"
                    visible: flow.skipBelow
                    flat: true
                    Layout.fillWidth: true
                    Layout.leftMargin: 32
                    Layout.rightMargin: 32
                    Layout.preferredHeight: flow.skipButtonHeight
                    text: Localization.texts.setupSkip
                    enabled: flow.skipEnabled
                    onClicked: flow.skip()
                }
            }
        }

        Component {
            id: usesRows
            ColumnLayout {
                spacing: 0
                Repeater {
                    model: flow.useRows
                    ReflowListTile {
                        objectName: "use-" + modelData.labelKey
                        Layout.fillWidth: true
                        title: Localization.texts[modelData.labelKey]
                        subtitle: modelData.hintKey.length > 0 ? Localization.texts[modelData.hintKey] : ""
                        announceTapAsButton: false
                        Accessible.role: Accessible.CheckBox
                        Accessible.checked: modelData.ticked
                        trailing: Component {
                            CheckBox {
                                focusPolicy: Qt.NoFocus
                                checked: modelData.ticked
                                onClicked: flow.toggle(modelData.use)
                            }
                        }
                        onTapped: flow.toggle(modelData.use)
                    }
                }
            }
        }

        Component {
            id: settingsRows
            ColumnLayout {
                spacing: 0
                Label {
                    objectName: "setupSettingsIntro"
                    Layout.fillWidth: true
                    Layout.bottomMargin: 12
                    text: Localization.texts.setupSettingsIntro
                    wrapMode: Text.Wrap
                    color: Theme.textColor
                }
                Loader {
                    Layout.fillWidth: true
                    active: flow.showsCloseAdvice
                    visible: active
                    sourceComponent: ColumnLayout {
                        Label {
                            objectName: "setupVerifyAdvice"
                            Layout.fillWidth: true
                            text: Localization.texts.setupVerifyAdvice
                            wrapMode: Text.Wrap
                            color: Theme.textColor
                        }
                        Label {
                            objectName: "setupGroupAdvice"
                            Layout.fillWidth: true
                            text: Localization.texts.setupGroupAdvice
                            wrapMode: Text.Wrap
                            color: Theme.textColor
                        }
                        Label {
                            objectName: "setupBabyphoneAdvice"
                            visible: flow.showsBabyMonitorAdvice
                            Layout.fillWidth: true
                            text: Localization.message("setupBabyphoneAdvice", [Localization.texts.babyMonitorTitle])
                            wrapMode: Text.Wrap
                            color: Theme.textColor
                        }
                    }
                }
                Label {
                    objectName: "setupVisibilityConflict"
                    visible: flow.showsConflictAdvice
                    Layout.fillWidth: true
                    Layout.topMargin: 12
                    text: Localization.texts.setupVisibilityConflict
                    wrapMode: Text.Wrap
                    color: Theme.textColor
                }
                Repeater {
                    model: flow.visibilityRows
                    ReflowListTile {
                        objectName: "visibility-" + modelData.labelKey
                        Layout.fillWidth: true
                        title: Localization.texts[modelData.labelKey]
                        announceTapAsButton: false
                        trailing: Component {
                            RadioButton {
                                focusPolicy: Qt.NoFocus
                                checked: modelData.checked
                                onClicked: flow.chooseVisibility(modelData.use)
                            }
                        }
                        onTapped: flow.chooseVisibility(modelData.use)
                    }
                }
                Loader {
                    Layout.fillWidth: true
                    active: flow.visibilityTile !== null
                    visible: active
                    sourceComponent: ExistingSettingRow {
                        objectName: "setup-visibility"
                        tile: flow.visibilityTile
                    }
                }
                SociableModeTile {
                    objectName: "setup-sociable"
                    visible: flow.showsSociableRow && tile !== null && tile.shown
                    Layout.fillWidth: true
                    tile: flow.sociableTile
                    ReflowListTile {
                        objectName: "setupPublicPhotoChoice"
                        visible: flow.showsPhotoChoice
                        enabled: !flow.applying
                        Layout.fillWidth: true
                        title: Localization.texts.setupPublicPhotoChoice
                        announceTapAsButton: false
                        trailing: Component {
                            CheckBox {
                                focusPolicy: Qt.NoFocus
                                checked: flow.photoProposal
                                onClicked: flow.changePhotoProposal(checked)
                            }
                        }
                        onTapped: flow.changePhotoProposal(!flow.photoProposal)
                    }
                    Label {
                        visible: flow.showsPhotoChoice
                        Layout.fillWidth: true
                        text: Localization.texts.socialPublicPhotoNotice
                        wrapMode: Text.Wrap
                        color: Theme.colors.onSurfaceVariant
                    }
                }
                ProgressBar {
                    objectName: "setupApplying"
                    visible: flow.applying
                    indeterminate: true
                    Layout.fillWidth: true
                    Accessible.name: Localization.texts.socialProfileSaving
                }
                Label {
                    objectName: "setupFailure"
                    visible: flow.showsFailure
                    Layout.fillWidth: true
                    text: Localization.texts[flow.failureKey]
                    wrapMode: Text.Wrap
                    color: Theme.colors.error
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: text
                }
                Button {
                    objectName: "setupRetry"
                    visible: flow.showsFailure
                    text: Localization.texts.retryAction
                    enabled: flow.finishEnabled
                    onClicked: flow.retry()
                }
                Loader {
                    Layout.fillWidth: true
                    active: flow.backgroundTile !== null
                    visible: active
                    sourceComponent: ExistingSettingRow {
                        objectName: "setup-background"
                        tile: flow.backgroundTile
                    }
                }
                Label {
                    objectName: "setupSosAdvice"
                    visible: flow.showsSosAdvice
                    Layout.fillWidth: true
                    Layout.topMargin: 12
                    text: Localization.texts.setupSosAdvice
                    wrapMode: Text.Wrap
                    color: Theme.textColor
                }
            }
        }
    }
}
