import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The settings page: the profile card, the sections and the way to every secondary page. The
// home page embeds it as its settings tab; every decision is the page model's.
Page {
    id: page
    objectName: "settingsPage"
    property bool embedded: false
    property bool active: true
    property alias model: settings
    property var result
    Accessible.name: Localization.texts.settings

    SettingsPageModel {
        id: settings
        objectName: "settingsModel"
        embedded: page.embedded
        active: page.active
        onClearFinished: clearDialog.close()
        onPrivacyLegalClosed: privacyDialog.open()
    }

    background: Rectangle { color: Theme.background }

    header: ToolBar {
        objectName: "settings-app-bar"
        visible: !page.embedded
        height: visible ? implicitHeight : 0
        Material.background: Theme.colors.surface
        Material.foreground: Theme.textColor
        Material.elevation: 0
        ToolButton {
            objectName: "settingsBack"
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            contentItem: Icon { name: "arrow_back"; directional: true }
            Accessible.name: Localization.texts.close
            onClicked: page.StackView.view ? page.StackView.view.pop() : undefined
        }
        Label {
            anchors.centerIn: parent
            text: Localization.texts.settings
            font.pixelSize: Math.round(20 * Theme.textScale)
        }
    }

    Flickable {
        id: scroller
        objectName: "settings-scroll"
        anchors.fill: parent
        contentWidth: width
        contentHeight: content.implicitHeight + 16
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: content
            objectName: "settings-content"
            x: (scroller.width - width) / 2
            y: 8
            width: Math.min(scroller.width - 16, 760)
            spacing: 0

            // 1. Profile card.
            Pane {
                objectName: "settings-profile-card"
                Layout.fillWidth: true
                Layout.topMargin: 8
                Layout.bottomMargin: 8
                padding: 0
                // As a section does, the card lets its shadow layers go while not shown.
                Material.elevation: visible ? 1 : 0
                Material.background: Theme.colors.surfaceContainerLow

                ReflowExpansionTile {
                    id: profileTile
                    objectName: "settings-profile"
                    anchors.left: parent.left
                    anchors.right: parent.right
                    title: settings.storedUsername.length > 0 ? settings.storedUsername : Localization.texts.profile
                    subtitle: Localization.texts.nickname_prompt
                    leading: Component {
                        SocialAvatar {
                            objectName: "settings-profile-avatar"
                            name: settings.storedUsername
                            size: 20
                        }
                    }

                    ColumnLayout {
                        Layout.fillWidth: true
                        Layout.margins: 16
                        spacing: 0

                        SocialAvatar {
                            objectName: "settings-nickname-avatar"
                            Layout.alignment: Qt.AlignHCenter
                            name: settings.nickname
                            size: 50
                        }
                        Label {
                            Layout.topMargin: 16
                            Layout.bottomMargin: 8
                            text: Localization.texts.nickname_prompt
                            color: Theme.textColor
                        }
                        AppTextField {
                            id: nicknameField
                            objectName: "settings-nickname"
                            Layout.fillWidth: true
                            text: settings.nickname
                            font.pixelSize: 20
                            maximumLength: 40
                            // The clear button sits at the end edge, mirrored with the layout.
                            rightPadding: LayoutMirroring.enabled ? 0 : clearButton.width + 4
                            leftPadding: LayoutMirroring.enabled ? clearButton.width + 4 : 0
                            Accessible.name: Localization.texts.nickname_prompt
                            property string previous: settings.nickname
                            property int previousCursor: settings.nickname.length
                            onTextEdited: {
                                const result = settings.editNickname(previous, previousCursor, text, cursorPosition)
                                if (result.text !== text)
                                    text = result.text
                                cursorPosition = result.cursor
                                previous = result.text
                                previousCursor = result.cursor
                            }
                            ToolButton {
                                id: clearButton
                                objectName: "settings-nickname-clear"
                                anchors.right: parent.right
                                anchors.verticalCenter: parent.verticalCenter
                                contentItem: Icon { name: "close" }
                                ToolTip.text: Localization.texts.delete
                                ToolTip.visible: hovered
                                Accessible.name: ToolTip.text
                                onClicked: {
                                    nicknameField.text = ""
                                    nicknameField.previous = ""
                                    nicknameField.previousCursor = 0
                                    settings.clearNickname()
                                }
                            }
                        }
                        Label {
                            objectName: "settings-nickname-adjusted"
                            visible: settings.nicknameAdjusted
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            text: Localization.texts.nicknameAdjusted
                            color: Theme.colors.onSurfaceVariant
                        }
                        Label {
                            objectName: "settings-nickname-error"
                            visible: settings.usernameErrorKey.length > 0
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            text: visible ? (Localization.texts[settings.usernameErrorKey] || "") : ""
                            color: Theme.colors.error
                        }
                        ReflowListTile {
                            objectName: "settings-birth-date"
                            Layout.topMargin: 16
                            contentPadding: ({ left: 0, right: 0, top: 8, bottom: 8 })
                            title: Localization.texts.birthDateLabel
                            subtitle: Localization.texts.birthDatePrivacy
                            trailingKind: "icon"
                            leading: Component {
                                Icon { name: "calendar_today"; font.pixelSize: 20; Accessible.ignored: true }
                            }
                            trailing: Component {
                                Icon {
                                    objectName: "settings-birth-date-icon"
                                    name: settings.birthDateLocked ? "lock" : "edit"
                                    font.pixelSize: 20
                                    color: Theme.colors.onSurfaceVariant
                                    Accessible.ignored: true
                                }
                            }
                            onTapped: settings.correctBirthDate()
                        }
                        Flow {
                            objectName: "settings-genders"
                            Layout.fillWidth: true
                            spacing: 8
                            Repeater {
                                model: settings.genders
                                delegate: SettingsChip {
                                    required property var modelData
                                    objectName: "settings-gender-" + (modelData.value || "none")
                                    selected: settings.pendingGender === modelData.value
                                    label: Localization.texts[modelData.key] || ""
                                    onClicked: settings.selectGender(modelData.value)
                                }
                            }
                        }
                        ReflowSwitchListTile {
                            objectName: "settings-profile-visible"
                            adaptive: false
                            title: Localization.texts.profileVisible
                            checked: settings.profileVisible
                            changeAction: settings.profileVisibleEnabled ? function (value) { settings.setProfileVisible(value) } : null
                        }
                        ReflowSwitchListTile {
                            objectName: "settings-share-gender"
                            adaptive: false
                            title: Localization.texts.profileShareGender
                            checked: settings.shareGender
                            changeAction: function (value) { settings.setShareGender(value) }
                        }
                        Button {
                            objectName: "settings-save"
                            Layout.topMargin: 24
                            Layout.alignment: Qt.AlignHCenter
                            text: Localization.texts.save_changes
                            enabled: settings.saveEnabled
                            highlighted: true
                            onClicked: {
                                forceActiveFocus()
                                settings.startSave()
                            }
                        }
                    }
                }
            }

            // 2. Sociable mode row, keyed by its runtime; its tile is the sociable feature's.
            Loader {
                objectName: settings.sociableShown ? "sociable-mode-row-" + settings.sociableKey : "sociable-mode-row"
                Layout.fillWidth: true
                active: settings.sociableShown
                visible: active
                sourceComponent: SociableModeTile {
                    tile: settings.sociableTile
                }
            }

            // 3. Profile page row.
            SettingsRow {
                objectName: "social-profile-settings-entry"
                visible: settings.socialProfileShown
                glyph: "person"
                title: Localization.texts.socialProfileTitle
                subtitle: Localization.texts.profileOptional
                subtitleMaximumLines: 2
                accent: Theme.colors.onSurfaceVariant
                onTapped: settings.openSocialProfile()
            }

            // 4. Appearance.
            AppearanceTile {}

            // 5. App sharing.
            AppSharingEntry {
                visible: settings.appSharingShown
                enabled: page.active
                onOpen: settings.openAppSharing()
            }

            // 6. Self test.
            SettingsRow {
                objectName: "settings-self-test"
                glyph: "checklist"
                title: Localization.texts.selfTestTitle
                accent: Theme.colors.onSurfaceVariant
                onTapped: settings.openSelfTest()
            }

            // 7. Notifications and permissions.
            SettingsSection {
                objectName: "settings-permissions"
                title: Localization.texts.settingsPermissions
                glyph: "notifications"
                SettingsRow {
                    objectName: "settings-connection-options"
                    glyph: "link"
                    accent: Theme.colors.primary
                    title: Localization.texts.connectionOptions
                    subtitle: Localization.texts.connectionOfflineReady
                    onTapped: settings.openConnectionOptions()
                }
                ReflowListTile {
                    objectName: "settings-notifications"
                    visible: settings.notificationRowShown
                    title: Localization.texts.notifications
                    subtitle: settings.notificationGranted ? Localization.texts.granted : Localization.texts.optional_for_alerts
                    trailingKind: settings.notificationGranted ? "icon" : "textButton"
                    trailingLabel: Localization.texts.grant
                    leading: Component {
                        Icon {
                            name: "notifications"
                            font.pixelSize: 22
                            color: settings.notificationGranted ? Theme.palette.success : Theme.colors.secondary
                        }
                    }
                    trailing: settings.notificationGranted ? grantedMark : grantButton
                    Component {
                        id: grantedMark
                        Icon { name: "check"; font.pixelSize: 20; color: Theme.palette.success }
                    }
                    Component {
                        id: grantButton
                        Button {
                            objectName: "settings-notifications-grant"
                            flat: true
                            text: Localization.texts.grant
                            onClicked: settings.requestNotifications()
                        }
                    }
                    onTapped: if (!settings.notificationGranted) settings.requestNotifications()
                }
                SettingsChoice {
                    objectName: "settings-cooldown"
                    label: Localization.texts.notification_cooldown
                    choices: settings.cooldownChoices
                    value: settings.notificationCooldown
                    onChosen: function (value) { settings.chooseCooldown(value) }
                }
            }

            // 8. Contacts and safety.
            SettingsSection {
                objectName: "settings-contacts-security"
                title: Localization.texts.settingsContactsSecurity
                glyph: "shield"
                ReflowSwitchListTile {
                    objectName: "settings-in-person-only"
                    title: Localization.texts.inPersonContactsOnly
                    subtitle: Localization.texts.inPersonContactsOnlyHint
                    checked: settings.restricted
                    changeAction: settings.restrictionEnabled ? function (value) { settings.startRestrictionChange(value) } : null
                }
                SettingsRow {
                    objectName: "settings-clear-history"
                    glyph: "cleaning_services"
                    accent: Theme.colors.error
                    title: Localization.texts.clear_message_history
                    subtitle: Localization.texts.delete_all_messages
                    onTapped: clearDialog.open()
                }
                SettingsRow {
                    objectName: "settings-blocked-users"
                    glyph: "block"
                    accent: Theme.colors.error
                    title: Localization.texts.blocked_users_title
                    subtitle: Localization.texts.manage_blocked_devices
                    onTapped: settings.openBlockedUsers()
                }
                SettingsRow {
                    objectName: "settings-trusted-devices"
                    glyph: "verified_user"
                    accent: Theme.colors.primary
                    title: Localization.texts.conversationListTitle
                    subtitle: Localization.texts.recognitionSetting
                    onTapped: settings.openTrustedDevices()
                }
                SettingsRow {
                    objectName: "finding-access-entry"
                    visible: settings.findingAccessShown
                    glyph: "person_search"
                    accent: Theme.colors.primary
                    title: Localization.texts.findingAccessTitle
                    subtitle: Localization.texts.findingAccessHint
                    onTapped: settings.openFindingAccess()
                }
                SettingsChoice {
                    objectName: "settings-retention"
                    label: Localization.texts.message_retention
                    choices: settings.retentionChoices
                    value: settings.messageRetention
                    onChosen: function (value) { settings.chooseRetention(value) }
                }
                SettingsRow {
                    objectName: "settings-community"
                    glyph: "shield"
                    accent: Theme.colors.primary
                    title: Localization.texts.communityTitle
                    subtitle: Localization.texts.communitySettingsHint
                    onTapped: settings.openCommunity()
                }
                SettingsRow {
                    objectName: "settings-encryption"
                    glyph: "lock"
                    check: true
                    title: Localization.texts.message_encryption
                    subtitle: Localization.texts.encryption_enabled
                }
                SettingsRow {
                    objectName: "settings-storage"
                    glyph: "storage"
                    check: true
                    title: Localization.texts.data_storage
                    subtitle: Localization.texts.local_database
                }
            }

            // 9. Relay mode card.
            Pane {
                objectName: "settings-relay-card"
                visible: settings.relayShown
                Layout.fillWidth: true
                Layout.topMargin: 8
                Layout.bottomMargin: 8
                padding: 0
                Material.elevation: visible ? 1 : 0
                Material.background: Theme.colors.surfaceContainerLow
                SettingsRow {
                    objectName: "settings-relay-mode"
                    anchors.left: parent.left
                    anchors.right: parent.right
                    glyph: "hub"
                    title: Localization.texts.relayModeTitle
                    subtitle: Localization.texts.relayModeHint
                    accent: Theme.colors.primary
                    onTapped: settings.openRelayMode()
                }
            }

            // 10. Bitchat mode row, built while a Bitchat mode runtime is registered.
            Loader {
                objectName: "settings-bitchat-mode"
                active: settings.bitchatModeShown
                visible: active && item !== null && item.shown
                Layout.fillWidth: true
                sourceComponent: BitchatModeTile {
                    active: page.active
                }
            }
            // 11. Under it, a failed Bitchat start's notice and its retry; the people are listed
            // on "Around me", never here.
            Loader {
                objectName: "settings-bitchat-people"
                active: settings.bitchatPeopleShown
                visible: active && item !== null && item.shown
                Layout.fillWidth: true
                Layout.preferredHeight: visible ? item.implicitHeight : 0
                sourceComponent: BitchatPeople {
                    active: page.active
                    showPeople: false
                    query: ""
                }
            }

            // 12. Advanced.
            SettingsSection {
                objectName: "settings-advanced"
                title: Localization.texts.settingsAdvanced
                glyph: "tune"
                SettingsSection {
                    objectName: "settings-statistics"
                    title: Localization.texts.statistics
                    glyph: "bar_chart"
                    Layout.leftMargin: 8
                    Layout.rightMargin: 8
                    AppStatistics {
                        Layout.fillWidth: true
                        Layout.margins: 16
                    }
                }
                SettingsRow {
                    objectName: "settings-diagnostics"
                    glyph: "monitor_heart"
                    title: Localization.texts.diagnosticsTitle
                    subtitle: Localization.texts.fieldTestTitle
                    onTapped: settings.openDiagnostics()
                }
                // Built only where a battery mode service runs.
                Loader {
                    objectName: "settings-battery"
                    active: settings.batteryShown
                    visible: active
                    Layout.fillWidth: true
                    Layout.margins: 8
                    sourceComponent: BatteryAutomaticInfo {}
                }
            }

            // 13. About.
            SettingsSection {
                objectName: "settings-about"
                title: Localization.texts.about
                glyph: "info"
                SettingsRow {
                    objectName: "settings-outdoor-safety"
                    glyph: "terrain"
                    title: Localization.texts.outdoorSafetyTitle
                    subtitle: Localization.texts.outdoorSafetySummary
                    onTapped: outdoorDialog.open()
                }
                SettingsRow {
                    objectName: "settings-version"
                    glyph: "info"
                    title: Localization.texts.version
                    subtitle: settings.versionText
                    subtitleObjectName: "settings-version-text"
                }
                SettingsRow {
                    objectName: "settings-privacy"
                    glyph: "privacy_tip"
                    title: Localization.texts.privacy_policy
                    subtitle: Localization.texts.view_privacy_policy
                    onTapped: privacyDialog.open()
                }
                SettingsRow {
                    objectName: "settings-legal"
                    glyph: "description"
                    title: Localization.texts.legalDocumentsTitle
                    subtitle: Localization.texts.communityDetailsTitle
                    onTapped: settings.openLegalDocuments("terms")
                }
                SettingsRow {
                    objectName: "settings-licences"
                    glyph: "article"
                    title: Localization.texts.softwareLicenses
                    subtitle: Localization.texts.softwareLicensesSummary
                    onTapped: settings.openLicences()
                }
            }

            Item { Layout.preferredHeight: 32 }
        }
    }

    ClearHistoryDialog {
        id: clearDialog
        model: settings
    }

    PrivacyDialog {
        id: privacyDialog
        onLegalRequested: {
            privacyDialog.close()
            settings.openPrivacyLegal()
        }
    }

    OutdoorSafetyDialog {
        id: outdoorDialog
    }
}
