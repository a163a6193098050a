import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The private groups of the local identity: the partial-recovery notice, creation, the pending
// invitations and every other group; only the unavailable notice while groups cannot be opened.
Page {
    id: page
    objectName: "groupsPage"
    property alias model: pageModel
    property var result

    GroupsPageModel {
        id: pageModel
        objectName: "groupsModel"
    }

    background: Rectangle { color: Theme.background }

    header: ToolBar {
        Material.background: Theme.colors.surface
        Material.foreground: Theme.textColor
        RowLayout {
            anchors.fill: parent
            ToolButton {
                objectName: "groupsBack"
                contentItem: Icon { name: "arrow_back"; directional: true }
                Accessible.name: Localization.texts.close
                onClicked: page.StackView.view ? page.StackView.view.pop() : undefined
            }
            Label {
                Layout.fillWidth: true
                text: Localization.texts.groupTitle
                font.pixelSize: Math.round(20 * Theme.textScale)
                elide: Text.ElideRight
            }
            ToolButton {
                objectName: "groupsSafety"
                contentItem: Icon { name: "medical_services" }
                ToolTip.text: Localization.texts.safetyConfigure
                ToolTip.visible: hovered
                Accessible.name: Localization.texts.safetyConfigure
                onClicked: pageModel.configureSafety(page)
            }
        }
    }

    ColumnLayout {
        objectName: "groupsUnavailable"
        anchors.centerIn: parent
        width: Math.min(parent.width - 32, 600)
        visible: !pageModel.available
        spacing: 12
        Icon {
            Layout.alignment: Qt.AlignHCenter
            name: "folder"
            font.pixelSize: 56
            color: Theme.colors.onSurfaceVariant
        }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: Localization.texts.groupUnavailable
            font.pixelSize: Math.round(22 * Theme.textScale)
        }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: Localization.texts.groupRecoveryHint
            color: Theme.colors.onSurfaceVariant
        }
        FilledButton {
            objectName: "groupsUnavailableRetry"
            Layout.alignment: Qt.AlignHCenter
            enabled: !pageModel.recovering
            text: pageModel.recovering ? "\u2026" : Localization.texts.retryAction
            iconName: pageModel.recovering ? "" : "refresh"
            onClicked: pageModel.recover()
        }
    }

    ListView {
        id: list
        objectName: "groupsList"
        visible: pageModel.available
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(parent.width, 900)
        clip: true
        spacing: 8
        topMargin: 12
        bottomMargin: 12
        header: Column {
            width: list.width
            spacing: 12
            bottomPadding: 8
            Rectangle {
                objectName: "groupsPartial"
                visible: pageModel.partialShown
                x: 12
                width: parent.width - 24
                height: visible ? partialColumn.implicitHeight + 24 : 0
                radius: 12
                color: Theme.colors.surfaceContainerLow
                Column {
                    id: partialColumn
                    x: 12
                    y: 12
                    width: parent.width - 24
                    spacing: 4
                    Label {
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: Localization.texts.groupPartialRecovery
                    }
                    Button {
                        objectName: "groupsPartialRetry"
                        flat: true
                        enabled: !pageModel.recovering
                        text: Localization.texts.retryAction
                        contentItem: IconTextContent { iconName: "refresh" }
                        onClicked: pageModel.recover()
                    }
                }
            }
            FilledButton {
                objectName: "groupsCreate"
                x: 12
                iconName: "add"
                text: Localization.texts.groupCreate
                onClicked: pageModel.openCreate()
            }
            Column {
                objectName: "groupsEmpty"
                visible: pageModel.emptyShown
                width: parent.width
                spacing: 8
                topPadding: 24
                Icon {
                    anchors.horizontalCenter: parent.horizontalCenter
                    name: "group"
                    font.pixelSize: 64
                    color: Theme.colors.onSurfaceVariant
                }
                Label {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: Localization.texts.groupEmpty
                }
            }
        }
        model: pageModel.cards
        delegate: Loader {
            required property var modelData
            x: 12
            width: list.width - 24
            sourceComponent: modelData.pending ? invitation : groupCard
            Component {
                id: invitation
                GroupInvitationCard {
                    groupId: modelData.id
                }
            }
            Component {
                id: groupCard
                GroupCard {
                    entry: modelData
                    onClicked: pageModel.openGroup(modelData.id)
                }
            }
        }
    }
}
