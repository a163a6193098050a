import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// A new group: its name, up to 15 contacts, the consent text and Create. Once created the page
// gives its place to the group's conversation, so back returns below it.
Page {
    id: page
    objectName: "createGroupPage"
    property alias model: pageModel
    property var result

    CreateGroupPageModel {
        id: pageModel
        objectName: "createGroupModel"
        onCreated: function (groupId) {
            if (page.StackView.view)
                page.StackView.view.replace(page, Qt.resolvedUrl("GroupChatPage.qml"), { groupId: groupId })
        }
    }

    background: Rectangle { color: Theme.background }

    header: ToolBar {
        Material.background: Theme.colors.surface
        Material.foreground: Theme.textColor
        RowLayout {
            anchors.fill: parent
            ToolButton {
                objectName: "createGroupBack"
                contentItem: Icon { name: "arrow_back"; directional: true }
                Accessible.name: Localization.texts.close
                onClicked: page.StackView.view ? page.StackView.view.pop() : undefined
            }
            Label {
                Layout.fillWidth: true
                text: Localization.texts.groupCreate
                font.pixelSize: Math.round(20 * Theme.textScale)
                elide: Text.ElideRight
            }
        }
    }

    ListView {
        id: list
        objectName: "createGroupList"
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(parent.width, 720)
        clip: true
        topMargin: 12
        bottomMargin: 12
        header: Column {
            width: list.width
            spacing: 12
            bottomPadding: 8
            AppTextField {
                objectName: "group-name"
                x: 16
                width: parent.width - 32
                placeholderText: Localization.texts.groupName
                Accessible.name: Localization.texts.groupName
                maximumLength: 80
                enabled: pageModel.nameEnabled
                text: pageModel.name
                onTextEdited: pageModel.name = text
            }
            Label {
                x: 16
                width: parent.width - 32
                wrapMode: Text.Wrap
                text: Localization.texts.groupChooseMembers
                font.weight: Font.Medium
            }
            Label {
                objectName: "createGroupNoContacts"
                visible: pageModel.noContacts
                x: 16
                width: parent.width - 32
                wrapMode: Text.Wrap
                text: Localization.texts.groupNoContacts
                color: Theme.colors.onSurfaceVariant
            }
        }
        model: pageModel.rows
        delegate: CheckDelegate {
            required property var modelData
            objectName: "group-contact-" + modelData.id
            width: list.width
            checked: modelData.checked
            enabled: modelData.enabled
            // The row's name for screen readers: the drawn name is the content item's.
            Accessible.name: modelData.name
            contentItem: NicknameText {
                nickname: modelData.name
                elide: Text.ElideRight
                horizontalAlignment: page.LayoutMirroring.enabled ? Text.AlignRight : Text.AlignLeft
                leftPadding: page.LayoutMirroring.enabled ? 48 : 0
                rightPadding: page.LayoutMirroring.enabled ? 0 : 48
            }
            // Drawn here: the style's indicator image outlives the window in the offscreen tests.
            indicator: Rectangle {
                x: page.LayoutMirroring.enabled ? parent.leftPadding : parent.width - width - parent.rightPadding
                y: (parent.height - height) / 2
                implicitWidth: 20
                implicitHeight: 20
                radius: 3
                color: parent.checked ? Theme.colors.primary : "transparent"
                border.width: 2
                border.color: parent.checked ? Theme.colors.primary : Theme.colors.onSurfaceVariant
                opacity: parent.enabled ? 1 : 0.38
                Icon {
                    anchors.centerIn: parent
                    visible: parent.parent.checked
                    name: "check"
                    font.pixelSize: 14
                    font.bold: true
                    color: Theme.colors.onPrimary
                }
            }
            onToggled: pageModel.toggle(modelData.id, checked)
        }
        footer: Column {
            width: list.width
            spacing: 12
            topPadding: 12
            Label {
                x: 16
                width: parent.width - 32
                wrapMode: Text.Wrap
                text: Localization.texts.groupConsent
                color: Theme.colors.onSurfaceVariant
            }
            FilledButton {
                objectName: "createGroupSubmit"
                x: 16
                enabled: pageModel.createEnabled
                text: pageModel.creating ? "\u2026" : Localization.texts.groupCreate
                onClicked: pageModel.create()
            }
        }
    }
}
