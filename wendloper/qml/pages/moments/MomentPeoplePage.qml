import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// "Moments": a new moment, the notices, and the contacts whose moments can be opened. Every
// decision is the page model's.
SocialProfileScaffold {
    id: page
    objectName: "momentPeoplePage"
    property var model
    property var result
    frameTitle: model ? model.title : ""
    onBack: close()

    function close() {
        if (StackView.view && StackView.view.currentItem === page)
            StackView.view.pop()
    }

    readonly property bool routeCurrent: StackView.status === StackView.Active || StackView.status === StackView.Activating
    onRouteCurrentChanged: if (model) model.setRouteCurrent(routeCurrent)
    Component.onDestruction: if (model) model.closePage()

    Label {
        Layout.fillWidth: true
        text: Localization.texts.socialProfileContacts
        font.pixelSize: 18
        font.weight: Font.Medium
    }
    Label {
        Layout.fillWidth: true
        text: Localization.texts.momentLifetimeNotice
        color: Theme.colors.onSurfaceVariant
    }
    FilledButton {
        objectName: "moments-compose"
        enabled: page.model && page.model.composeEnabled
        text: page.model ? page.model.composeText : ""
        iconName: page.model && page.model.composeRetry ? "refresh" : "add"
        onClicked: page.model.compose(page.model.generation)
    }
    Label {
        objectName: "moments-mode-notice"
        visible: page.model && page.model.modeNotice.length > 0
        Layout.fillWidth: true
        wrapMode: Text.WordWrap
        text: page.model ? page.model.modeNotice : ""
        color: Theme.colors.onSurfaceVariant
    }
    Label {
        objectName: "moments-error"
        visible: page.model && page.model.errorText.length > 0
        Layout.fillWidth: true
        wrapMode: Text.WordWrap
        text: page.model ? page.model.errorText : ""
        color: Theme.colors.error
    }
    Label {
        objectName: "moments-storage"
        visible: page.model && page.model.storageShown
        Layout.fillWidth: true
        wrapMode: Text.WordWrap
        text: Localization.texts.storageUnavailableBody
        color: Theme.colors.error
    }
    Button {
        objectName: "moments-recover"
        visible: page.model && page.model.recoverShown
        enabled: page.model && page.model.recoverEnabled
        text: Localization.texts.retryAction
        onClicked: page.model.recover(page.model.generation)
    }
    BusyIndicator {
        visible: page.model && page.model.loading
        running: visible
        Layout.alignment: Qt.AlignHCenter
    }
    Label {
        objectName: "moments-empty"
        visible: page.model && page.model.emptyShown
        text: Localization.texts.contactsEmptyTitle
    }
    Repeater {
        model: page.model ? page.model.people : []
        delegate: ItemDelegate {
            objectName: modelData.key
            focusPolicy: Qt.StrongFocus
            Accessible.name: modelData.label
            Layout.fillWidth: true
            enabled: page.model.rowsEnabled
            contentItem: RowLayout {
                spacing: 12
                SocialAvatar {
                    name: modelData.label
                    size: 20
                }
                NicknameText {
                    Layout.fillWidth: true
                    nickname: modelData.label
                    // A name starts where the row does, whatever its own direction.
                    horizontalAlignment: Localization.rightToLeft ? Text.AlignRight : Text.AlignLeft
                    elide: Text.ElideRight
                }
                Icon {
                    name: "chevron_right"; directional: true
                    font.pixelSize: 22
                    color: Theme.colors.onSurfaceVariant
                }
            }
            onClicked: page.model.openPerson(modelData.id, page.model.generation)
        }
    }
}
