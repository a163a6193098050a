import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// "My profile": the own profile's editor over its page model.
SocialProfileScaffold {
    id: page
    objectName: "socialProfilePage"
    property var model
    property var result
    frameTitle: model ? model.title : ""
    onBack: if (StackView.view) StackView.view.pop()

    readonly property bool routeCurrent: StackView.status === StackView.Active || StackView.view === null
    onRouteCurrentChanged: if (model) model.setRouteCurrent(routeCurrent)
    Component.onDestruction: if (model) model.closePage()

    BusyIndicator {
        objectName: "social-loading"
        visible: page.model && page.model.loading
        running: visible
        Layout.alignment: Qt.AlignHCenter
    }

    ColumnLayout {
        objectName: "social-load-failure"
        visible: page.model && page.model.loadFailure.length > 0
        Layout.fillWidth: true
        Label { Layout.fillWidth: true; wrapMode: Text.WordWrap; text: page.model ? page.model.loadFailure : "" }
        Button { objectName: "social-load-retry"; text: Localization.texts.retryAction; onClicked: page.model.retry() }
    }

    ColumnLayout {
        objectName: "social-editor"
        visible: page.model && page.model.hasDraft
        Layout.fillWidth: true
        spacing: 4
        enabled: !page.model || !page.model.disabled

        SocialAvatar {
            Layout.alignment: Qt.AlignHCenter
            size: 40
            name: page.model ? page.model.nickname : ""
            avatarColor: page.model ? page.model.avatarColor : 1
            avatarSymbol: page.model ? page.model.avatarSymbol : ""
        }
        NicknameText {
            Layout.alignment: Qt.AlignHCenter
            nickname: page.model ? page.model.nickname : ""
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: Localization.texts.profileOptional
            color: Theme.colors.onSurfaceVariant
        }
        Button {
            objectName: "social-preview"
            Layout.alignment: Qt.AlignHCenter
            flat: true
            text: Localization.texts.socialProfilePreview
            onClicked: page.model.openPreview()
        }
        Repeater {
            model: page.model ? page.model.fields : []
            ColumnLayout {
                Layout.fillWidth: true
                Layout.preferredWidth: page.width - 32
                spacing: 0
                ReflowListTile {
                    objectName: "social-field-" + modelData.name
                    Layout.preferredWidth: parent.width
                    title: modelData.title
                    subtitle: modelData.summary
                    subtitleMaximumLines: 1
                    trailingKind: "icon"
                    onTapped: page.model.edit(modelData.name)
                }
                Button {
                    objectName: "social-visibility-" + modelData.name
                    flat: true
                    text: modelData.visibility
                    contentItem: IconTextContent { iconName: "visibility" }
                    Accessible.name: modelData.visibility
                    onClicked: page.model.visibility(modelData.name)
                }
            }
        }
    }

    ColumnLayout {
        objectName: "social-failure-panel"
        visible: page.model && page.model.failurePanel.length > 0
        Layout.fillWidth: true
        Label {
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            text: page.model ? page.model.failurePanel : ""
            font.weight: page.model && page.model.publicFailurePanel ? Theme.labelLargeWeight : Font.Normal
        }
        Button {
            objectName: page.model && page.model.publicFailurePanel ? "public-photo-retry" : "social-stale-retry"
            text: Localization.texts.retryAction
            enabled: page.model && !(page.model.saving)
            onClicked: page.model.publicFailurePanel ? page.model.retryPublic() : page.model.retry()
        }
    }

    Label {
        objectName: "social-message"
        visible: page.model && page.model.message.length > 0 && !page.model.publicFailurePanel
        Layout.fillWidth: true
        wrapMode: Text.WordWrap
        text: page.model ? page.model.message : ""
    }

    FilledButton {
        objectName: "social-save"
        visible: page.model && page.model.hasDraft
        Layout.fillWidth: true
        enabled: page.model && !page.model.disabled
        text: page.model ? page.model.saveLabel : ""
        onClicked: page.model.save()
    }

    SocialProfileSheetHost {
        parent: Overlay.overlay
        sheet: page.model ? page.model.sheet : null
    }

    Connections {
        target: page.model
        function onPreviewChanged() {
            if (page.model.preview && page.StackView.view)
                page.StackView.view.push(previewPage, { preview: page.model.preview })
        }
    }
    Component {
        id: previewPage
        SocialProfilePreviewPage {
            onGone: page.model.closePreview()
        }
    }
}
