import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// Saved contacts: each known contact with its verification state, the recognition switch of a
// verified one and its untrust or reset action.
Page {
    id: page
    objectName: "trustedDevicesPage"
    property alias model: pageModel
    property var result
    title: Localization.texts.conversationListTitle

    TrustedDevicesPageModel {
        id: pageModel
        objectName: "trustedDevicesModel"
    }
    Component.onCompleted: pageModel.begin(page)

    background: Rectangle { color: Theme.background }

    header: ToolBar {
        Material.background: Theme.colors.surface
        Material.foreground: Theme.textColor
        RowLayout {
            anchors.fill: parent
            ToolButton {
                objectName: "trustedDevicesBack"
                contentItem: Icon { name: "arrow_back"; directional: true }
                Accessible.name: Localization.texts.close
                onClicked: page.StackView.view ? page.StackView.view.pop() : undefined
            }
            Label {
                Layout.fillWidth: true
                text: page.title
                font.pixelSize: Math.round(20 * Theme.textScale)
                elide: Text.ElideRight
            }
        }
    }

    ColumnLayout {
        objectName: "contactsEmpty"
        anchors.centerIn: parent
        width: Math.min(parent.width - 32, 760)
        visible: pageModel.empty
        spacing: 8
        Icon {
            Layout.alignment: Qt.AlignHCenter
            name: "group"
            font.pixelSize: 56
            color: Theme.colors.onSurfaceVariant
        }
        Label {
            objectName: "contactsEmptyTitle"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: Localization.texts.contactsEmptyTitle
            font.pixelSize: Math.round(16 * Theme.textScale)
            font.weight: Font.Medium
        }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: Localization.texts.contactsEmptyHint
            color: Theme.colors.onSurfaceVariant
        }
    }

    ListView {
        id: list
        objectName: "trustedDevicesList"
        visible: !pageModel.empty
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(parent.width, 760)
        clip: true
        model: pageModel.rows
        header: Label {
            objectName: "recognitionLifetimeHint"
            width: list.width
            padding: 16
            wrapMode: Text.Wrap
            text: Localization.texts.recognitionLifetimeHint
            color: Theme.colors.onSurfaceVariant
        }
        delegate: ColumnLayout {
            id: row
            required property var modelData
            objectName: "contact-" + modelData.id
            width: list.width
            spacing: 4
            NicknameText {
                objectName: "contactName"
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Layout.topMargin: 8
                nickname: row.modelData.name
                elide: Text.ElideRight
                horizontalAlignment: page.LayoutMirroring.enabled ? Text.AlignRight : Text.AlignLeft
                font.pixelSize: Math.round(16 * Theme.textScale)
                font.weight: Font.Medium
                color: Theme.textColor
            }
            Label {
                objectName: "contactState"
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                text: Localization.texts[row.modelData.stateKey]
                color: Theme.colors.onSurfaceVariant
            }
            Switch {
                objectName: "recognitionSwitch"
                Layout.fillWidth: true
                Layout.leftMargin: 8
                visible: row.modelData.showsSwitch
                enabled: row.modelData.enabled
                checked: row.modelData.switchOn
                text: Localization.texts.recognitionSetting
                onToggled: pageModel.setRecognition(row.modelData.id, checked)
            }
            Button {
                objectName: "contactAction"
                Layout.leftMargin: 8
                Layout.bottomMargin: 8
                flat: true
                enabled: row.modelData.enabled
                text: Localization.texts[row.modelData.actionKey]
                onClicked: pageModel.reset(row.modelData.id)
            }
            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 1
                color: Theme.colors.outline
                opacity: 0.3
            }
        }
    }
}
