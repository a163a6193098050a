import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// "Choose recipients": one check box per contact, a search by name and Confirm. Every decision
// is the page model's.
SocialProfileScaffold {
    id: page
    objectName: "momentAudiencePickerPage"
    property var model
    property var result
    frameTitle: ""
    onBack: close()

    function close() {
        if (StackView.view && StackView.view.currentItem === page)
            StackView.view.pop()
    }

    readonly property bool routeCurrent: StackView.status === StackView.Active || StackView.status === StackView.Activating
    onRouteCurrentChanged: if (model) model.setRouteCurrent(routeCurrent)
    Component.onDestruction: if (model) model.closePage()

    readonly property bool enabledView: page.model ? page.model.enabled : false
    onEnabledViewChanged: if (!enabledView) search.focus = false

    RowLayout {
        Layout.fillWidth: true
        Label {
            objectName: "moment-audience-heading"
            Layout.fillWidth: true
            text: page.model ? page.model.heading : ""
            font.pixelSize: 22
            wrapMode: Text.WordWrap
            Accessible.role: Accessible.Heading
        }
        ToolButton {
            objectName: "moment-audience-search"
            enabled: page.enabledView
            contentItem: Icon { name: page.model && page.model.searchOpen ? "close" : "search" }
            font.pixelSize: 20
            ToolTip.text: page.model && page.model.searchOpen ? Localization.texts.cancel
                                                             : Localization.texts.searchConversations
            ToolTip.visible: hovered
            Accessible.name: ToolTip.text
            onClicked: {
                const open = !page.model.searchOpen
                page.model.setSearchOpen(open)
                if (open)
                    search.forceActiveFocus()
                else
                    search.focus = false
            }
        }
    }
    AppTextField {
        id: search
        objectName: "moment-audience-search-field"
        visible: page.model && page.model.searchOpen
        enabled: page.enabledView
        Layout.fillWidth: true
        text: page.model ? page.model.searchText : ""
        Accessible.name: Localization.texts.searchConversations
        onTextEdited: page.model.setSearchText(text)
    }
    Label {
        objectName: "moment-audience-notice"
        Layout.fillWidth: true
        wrapMode: Text.WordWrap
        text: page.model ? page.model.notice : ""
        color: Theme.colors.onSurfaceVariant
        font.weight: Font.Medium
    }
    Repeater {
        model: page.model ? page.model.items : []
        delegate: ItemDelegate {
            objectName: "moment-audience-" + modelData.id
            focusPolicy: Qt.StrongFocus
            Layout.fillWidth: true
            enabled: page.enabledView
            checkable: true
            checked: modelData.chosen
            Accessible.role: Accessible.CheckBox
            Accessible.checkable: true
            Accessible.checked: modelData.chosen
            Accessible.name: modelData.name
            Accessible.description: modelData.group ? Localization.texts.groupTitle
                                                    : Localization.texts.socialProfileContacts
            contentItem: RowLayout {
                spacing: 16
                // The box leads; drawn, so that no image is loaded for it.
                Rectangle {
                    objectName: "moment-audience-box-" + modelData.id
                    implicitWidth: 20
                    implicitHeight: 20
                    radius: 2
                    border.width: 2
                    border.color: modelData.chosen ? Theme.colors.primary : Theme.colors.onSurfaceVariant
                    color: modelData.chosen ? Theme.colors.primary : "transparent"
                    opacity: page.enabledView ? 1 : 0.38
                    Icon {
                        anchors.centerIn: parent
                        visible: modelData.chosen
                        name: "check"
                        color: Theme.colors.onPrimary
                        font.pixelSize: 14
                        font.weight: Font.Bold
                    }
                }
                NicknameText {
                    Layout.fillWidth: true
                    nickname: modelData.name
                    // A name starts where the row does, whatever its own direction.
                    horizontalAlignment: Localization.rightToLeft ? Text.AlignRight : Text.AlignLeft
                    elide: Text.ElideRight
                }
                Icon {
                    name: modelData.group ? "group" : "person"
                    Accessible.ignored: true
                }
            }
            onClicked: page.model.toggle(modelData.key)
        }
    }
    FilledButton {
        objectName: "moment-audience-confirm"
        Layout.fillWidth: true
        enabled: page.model ? page.model.confirmEnabled : false
        text: Localization.texts.confirm
        Accessible.description: page.model ? page.model.confirmHint : ""
        onClicked: page.model.confirm()
    }
}
