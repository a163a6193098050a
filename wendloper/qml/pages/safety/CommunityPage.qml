import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The community terms. In the gate form (acceptanceRequired) the onboarding step that ends with
// "Accept and continue", without back; in the browsing form the same principles and rules with
// everything the user hid or muted, each with its undo. Its model makes every decision.
Page {
    id: page
    objectName: "communityPage"
    property alias acceptanceRequired: model.acceptanceRequired
    property alias model: model
    property var result
    focus: true

    CommunityPageModel {
        id: model
        objectName: "communityPageModel"
    }

    // The gate form cannot be left; the browsing form goes back as any page.
    Keys.onBackPressed: function (event) {
        event.accepted = true
        page.goBack()
    }
    Keys.onEscapePressed: function (event) {
        event.accepted = true
        page.goBack()
    }
    function goBack() {
        if (model.backAllowed && page.StackView.view)
            page.StackView.view.pop()
    }

    background: Rectangle {
        color: Theme.background
    }

    header: ToolBar {
        objectName: "community-app-bar"
        Material.background: "transparent"
        Material.elevation: 0
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: model.backAllowed ? 0 : 16
            ToolButton {
                objectName: "community-back"
                visible: model.backAllowed
                contentItem: Icon { name: "arrow_back"; directional: true }
                Accessible.name: Localization.texts.close
                onClicked: page.goBack()
            }
            Label {
                objectName: "community-title"
                Layout.fillWidth: true
                text: Localization.texts.communityTitle
                // Mirrored with the layout, whatever the title's own direction.
                horizontalAlignment: Text.AlignLeft
                font.pixelSize: Math.round(20 * Theme.textScale)
                elide: Text.ElideRight
                color: Theme.textColor
                Accessible.role: Accessible.Heading
            }
        }
    }

    component Principle: RowLayout {
        property string icon
        property string text
        Layout.fillWidth: true
        spacing: 16
        Rectangle {
            Layout.alignment: Qt.AlignTop
            implicitWidth: 44
            implicitHeight: 44
            radius: 12
            color: Theme.colors.primaryContainer
            Accessible.ignored: true
            Icon {
                anchors.centerIn: parent
                name: parent.parent.icon
                font.pixelSize: 22
                Accessible.ignored: true
            }
        }
        Label {
            Layout.fillWidth: true
            text: parent.text
            wrapMode: Text.Wrap
            color: Theme.textColor
        }
    }

    component UndoRow: RowLayout {
        property string name
        property string detail
        property string tooltip
        signal undo()
        Layout.fillWidth: true
        spacing: 8
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            NicknameText {
                objectName: "community-row-name"
                Layout.fillWidth: true
                nickname: parent.parent.name
                elide: Text.ElideRight
                maximumLineCount: 1
                font.weight: Font.Medium
                color: Theme.textColor
            }
            Label {
                objectName: "community-row-text"
                Layout.fillWidth: true
                visible: text.length > 0
                text: parent.parent.detail
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                color: Theme.colors.onSurfaceVariant
            }
        }
        ToolButton {
            objectName: "community-row-undo"
            implicitWidth: 48
            implicitHeight: 48
            contentItem: Icon { name: "visibility" }
            ToolTip.visible: hovered
            ToolTip.text: parent.tooltip
            Accessible.name: parent.tooltip
            onClicked: parent.undo()
        }
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        clip: true
        contentWidth: width
        contentHeight: column.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(scroller.width - 48, 600)
            x: (scroller.width - width) / 2
            y: 16
            spacing: 16

            OnboardingProgress {
                objectName: "onboarding-progress"
                Layout.fillWidth: true
                visible: model.showsProgress
                step: 2
            }

            Principle {
                objectName: "community-principle-private"
                icon: "lock"
                text: Localization.texts.communityPrivateSummary
            }
            Principle {
                objectName: "community-principle-public"
                icon: model.restricted ? "shield" : "group"
                text: model.restricted ? Localization.texts.protectedModeDescription
                                       : Localization.texts.communityPublicSummary
            }
            Principle {
                objectName: "community-principle-respect"
                icon: "favorite"
                text: Localization.texts.communityRespectSummary
            }

            ReflowExpansionTile {
                objectName: "community-details"
                title: Localization.texts.communityDetailsTitle
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.margins: 16
                    spacing: 12
                    Label {
                        objectName: "community-rules"
                        Layout.fillWidth: true
                        text: Localization.texts.communityRules
                        wrapMode: Text.Wrap
                        color: Theme.textColor
                    }
                    Button {
                        objectName: "community-legal"
                        flat: true
                        text: Localization.texts.legalDocumentsTitle
                        onClicked: model.openLegalDocuments()
                    }
                    Button {
                        objectName: "community-contact"
                        flat: true
                        text: Localization.texts.communityContact
                        onClicked: model.startContact()
                    }
                    TextEdit {
                        objectName: "community-address"
                        Layout.fillWidth: true
                        text: model.contactAddress
                        textFormat: TextEdit.PlainText
                        readOnly: true
                        selectByMouse: true
                        color: Theme.textColor
                    }
                }
            }

            Label {
                objectName: "community-accept-notice"
                Layout.fillWidth: true
                visible: model.acceptanceRequired
                text: Localization.texts.communityAcceptNotice
                wrapMode: Text.Wrap
                color: Theme.textColor
            }
            FilledButton {
                id: agree
                objectName: "community-agree"
                Layout.fillWidth: true
                visible: model.acceptanceRequired
                enabled: !model.busy
                text: Localization.texts.communityAgree
                contentItem: Item {
                    implicitHeight: 24
                    implicitWidth: agreeLabel.implicitWidth
                    Label {
                        id: agreeLabel
                        anchors.centerIn: parent
                        visible: !model.busy
                        text: agree.text
                        font.pixelSize: 15
                        font.weight: Theme.labelLargeWeight
                        color: Theme.colors.onPrimary
                    }
                    BusyIndicator {
                        objectName: "community-agree-progress"
                        anchors.centerIn: parent
                        visible: model.busy
                        running: visible
                        padding: 0
                        width: 20
                        height: 20
                        Material.accent: Theme.colors.onPrimary
                    }
                }
                onClicked: model.startAgree()
            }

            Label {
                objectName: "community-hidden-title"
                Layout.fillWidth: true
                visible: !model.acceptanceRequired && model.showsHiddenContent
                text: Localization.texts.communityHiddenTitle
                font.pixelSize: Math.round(18 * Theme.textScale)
                color: Theme.textColor
                Accessible.role: Accessible.Heading
            }
            Repeater {
                model: page.model.acceptanceRequired ? [] : page.model.hiddenRows
                delegate: UndoRow {
                    required property int index
                    required property var modelData
                    objectName: "community-hidden-" + index
                    name: modelData.name
                    detail: modelData.text
                    tooltip: Localization.texts.communityShowAgain
                    onUndo: page.model.startUnhide(modelData.id)
                }
            }
            Repeater {
                model: page.model.acceptanceRequired ? [] : page.model.messageRows
                delegate: UndoRow {
                    required property int index
                    required property var modelData
                    objectName: "community-message-" + index
                    name: modelData.name
                    detail: modelData.text
                    tooltip: Localization.texts.communityShowAgain
                    onUndo: page.model.startUnhide(modelData.id)
                }
            }
            Label {
                objectName: "community-messages-error"
                Layout.fillWidth: true
                visible: !model.acceptanceRequired && model.messagesFailed
                text: Localization.texts.error_generic
                wrapMode: Text.Wrap
                color: Theme.colors.error
            }
            Repeater {
                model: page.model.acceptanceRequired ? [] : page.model.mutedRows
                delegate: UndoRow {
                    required property int index
                    required property var modelData
                    objectName: "community-muted-" + index
                    name: modelData.name
                    tooltip: Localization.texts.communityUnmute
                    onUndo: page.model.startUnmute(modelData.id)
                }
            }
        }
    }
}
