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
    // The values of InitialProfileFlow.Use that the page names.
    readonly property int useAround: 1
    readonly property int useQuiet: 3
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

        readonly property real contentWidth: Math.min(width - 48, 640)
        readonly property string mainLabel: flow.onSettings ? Localization.texts.finishProfile
                                                            : Localization.texts.bleContinue
        readonly property real mainHeight: {
            Theme.textScale
            return flow.buttonHeight(mainLabel, contentWidth - 64)
        }
        readonly property real skipHeight: {
            Theme.textScale
            return flow.buttonHeight(Localization.texts.setupSkip, contentWidth - 64)
        }
        readonly property bool compact: flow.compact(height - 56, mainHeight, skipHeight)
        readonly property bool skipInTopBar: compact && !flow.onSettings

        Rectangle {
            id: topBar
            objectName: "setupTopBar"
            width: parent.width
            height: setup.skipInTopBar
                    ? Math.max(56, flow.buttonHeight(Localization.texts.setupSkip, setup.width - 104)) : 56
            color: Theme.background
            z: 1
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 4
                anchors.rightMargin: 8
                ToolButton {
                    objectName: "setupBack"
                    text: page.LayoutMirroring.enabled ? "\u2192" : "\u2190"
                    font.pixelSize: 20
                    onClicked: flow.back()
                }
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "setupTopSkip"
                    visible: setup.skipInTopBar
                    flat: true
                    Layout.maximumWidth: setup.width - 72
                    text: Localization.texts.setupSkip
                    enabled: flow.skipEnabled
                    onClicked: flow.skip()
                }
            }
        }

        Flickable {
            id: scroller
            objectName: flow.onSettings ? "settingsScroll" : "usesScroll"
            anchors.top: topBar.bottom
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: setup.compact ? parent.bottom : fixedActions.top
            clip: true
            contentWidth: width
            contentHeight: content.implicitHeight + 24 + 72

            ColumnLayout {
                id: content
                width: setup.contentWidth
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
                    text: flow.onSettings ? Localization.texts.setupSettingsTitle : Localization.texts.setupUseTitle
                    wrapMode: Text.Wrap
                    font.pixelSize: Math.round(24 * Theme.textScale)
                    color: Theme.textColor
                    Accessible.role: Accessible.Heading
                }
                Loader {
                    Layout.fillWidth: true
                    sourceComponent: flow.onSettings ? settingsRows : usesRows
                }
                Loader {
                    objectName: "scrollingActions"
                    Layout.fillWidth: true
                    Layout.topMargin: 16
                    active: setup.compact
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
            active: !setup.compact
            sourceComponent: Item {
                implicitHeight: fixedColumn.implicitHeight
                Loader {
                    id: fixedColumn
                    width: setup.contentWidth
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
                    objectName: flow.onSettings ? "setupFinish" : "setupContinue"
                    Layout.fillWidth: true
                    Layout.leftMargin: 32
                    Layout.rightMargin: 32
                    Layout.preferredHeight: setup.mainHeight
                    text: setup.mainLabel
                    enabled: flow.onSettings ? flow.finishEnabled : flow.continueEnabled
                    onClicked: flow.onSettings ? flow.pressFinish() : flow.pressContinue()
                }
                Button {
                    objectName: "setupSkip"
                    visible: !flow.onSettings && !setup.skipInTopBar
                    flat: true
                    Layout.fillWidth: true
                    Layout.leftMargin: 32
                    Layout.rightMargin: 32
                    Layout.preferredHeight: setup.skipHeight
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
            id: advice
            Label {
                Layout.fillWidth: true
                Layout.bottomMargin: 12
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(16 * Theme.textScale)
                color: Theme.textColor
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
                    active: flow.showCloseAdvice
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
                            visible: flow.showBabyMonitorAdvice
                            Layout.fillWidth: true
                            text: Localization.message("setupBabyphoneAdvice", [Localization.texts.babyMonitorTitle])
                            wrapMode: Text.Wrap
                            color: Theme.textColor
                        }
                    }
                }
                Label {
                    objectName: "setupVisibilityConflict"
                    visible: flow.showVisibilityRadio || flow.showMismatchAdvice
                    Layout.fillWidth: true
                    Layout.topMargin: 12
                    text: Localization.texts.setupVisibilityConflict
                    wrapMode: Text.Wrap
                    color: Theme.textColor
                }
                Repeater {
                    model: flow.showVisibilityRadio ? [page.useAround, page.useQuiet] : []
                    ReflowListTile {
                        objectName: "visibility-" + modelData
                        Layout.fillWidth: true
                        title: modelData === page.useAround ? Localization.texts.setupAround
                                                                       : Localization.texts.setupQuiet
                        announceTapAsButton: false
                        trailing: Component {
                            RadioButton {
                                focusPolicy: Qt.NoFocus
                                checked: flow.visibility === modelData
                                onClicked: flow.chooseVisibility(modelData)
                            }
                        }
                        onTapped: flow.chooseVisibility(modelData)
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
                ColumnLayout {
                    objectName: "setup-sociable"
                    visible: flow.showSociableRow
                    Layout.fillWidth: true
                    ReflowSwitchListTile {
                        objectName: "sociableSwitch"
                        Layout.fillWidth: true
                        title: Localization.texts.sociableModeTitle
                        subtitle: Localization.texts.sociableModeHint
                        checked: flow.sociableRowValue
                        changeAction: flow.sociableRowSwitchEnabled ? function (value) {
                            if (flow.visibilityChoice === page.useAround) {
                                flow.changeModeProposal(value)
                            } else {
                                flow.changeSociableMode(value)
                            }
                        } : null
                    }
                    ReflowListTile {
                        objectName: "setupPublicPhotoChoice"
                        visible: flow.showPhotoChoice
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
                        visible: flow.showPhotoChoice
                        Layout.fillWidth: true
                        text: Localization.texts.socialPublicPhotoNotice
                        wrapMode: Text.Wrap
                        color: Theme.colors.onSurfaceVariant
                    }
                    Label {
                        objectName: "sociableRecipientHint"
                        Layout.fillWidth: true
                        Layout.leftMargin: 16
                        Layout.rightMargin: 16
                        text: Localization.texts.sociableRecipientHint
                        wrapMode: Text.Wrap
                        color: Theme.colors.onSurfaceVariant
                    }
                    ProgressBar {
                        objectName: "sociableProgress"
                        visible: flow.sociableRowBusy
                        indeterminate: true
                        Layout.fillWidth: true
                        Accessible.name: Localization.texts.sociableModeTitle
                    }
                    Label {
                        objectName: "sociableSaving"
                        visible: flow.sociableRowSaving
                        Layout.fillWidth: true
                        Layout.leftMargin: 16
                        text: Localization.texts.socialProfileSaving
                        color: Theme.textColor
                        Accessible.role: Accessible.AlertMessage
                        Accessible.name: text
                    }
                    Label {
                        objectName: "sociableNotice"
                        visible: flow.sociableRowFailed || flow.sociableRowUnavailable
                        Layout.fillWidth: true
                        Layout.leftMargin: 16
                        Layout.rightMargin: 16
                        text: flow.sociableRowFailed ? Localization.texts.storageUnavailableBody
                                                     : Localization.texts.sociableModeUnavailable
                        wrapMode: Text.Wrap
                        color: flow.sociableRowFailed ? Theme.colors.error : Theme.textColor
                        Accessible.role: Accessible.AlertMessage
                        Accessible.name: text
                    }
                    Button {
                        objectName: "sociableRetry"
                        visible: flow.sociableRowFailed && !flow.sociableRowBusy
                        flat: true
                        Layout.leftMargin: 8
                        Layout.minimumHeight: 48
                        text: Localization.texts.retryAction
                        enabled: flow.sociableRowRetryEnabled
                        onClicked: flow.retrySociableRow()
                    }
                    ReflowExpansionTile {
                        objectName: "sociableLearnMore"
                        Layout.fillWidth: true
                        title: Localization.texts.learnMore
                        Label {
                            Layout.fillWidth: true
                            Layout.leftMargin: 16
                            Layout.rightMargin: 16
                            text: Localization.texts.sociablePhotoHint
                            wrapMode: Text.Wrap
                            color: Theme.colors.onSurfaceVariant
                        }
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
                    visible: flow.showFailure
                    Layout.fillWidth: true
                    text: Localization.texts[flow.failureKey]
                    wrapMode: Text.Wrap
                    color: Theme.colors.error
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: text
                }
                Button {
                    objectName: "setupRetry"
                    visible: flow.showFailure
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
                    visible: flow.showEmergency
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
