import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// "New moment": the text, the chosen recipients, Share, and Retry for a publication that could
// not be confirmed. Every decision is the page model's.
SocialProfileScaffold {
    id: page
    objectName: "momentComposePage"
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
        objectName: "moment-unavailable"
        visible: page.model && page.model.unavailable
        Layout.fillWidth: true
        wrapMode: Text.WordWrap
        text: Localization.texts.sociableModeUnavailable
    }
    BusyIndicator {
        objectName: "moment-loading"
        visible: page.model && !page.model.unavailable && page.model.loading
        running: visible
        Layout.alignment: Qt.AlignHCenter
    }
    ColumnLayout {
        visible: page.model && !page.model.unavailable && !page.model.loading
        Layout.fillWidth: true
        spacing: 12
        Label {
            text: Localization.texts.momentTextLabel
            color: Theme.colors.onSurfaceVariant
            font.weight: Font.Medium
            Accessible.ignored: true
        }
        AppTextArea {
            objectName: "moment-draft-text"
            horizontalAlignment: Text.AlignLeft
            Layout.fillWidth: true
            Layout.minimumHeight: 96
            wrapMode: TextEdit.Wrap
            readOnly: !(page.model && page.model.interactive)
            text: page.model ? page.model.text : ""
            Accessible.name: Localization.texts.momentTextLabel
            onTextChanged: if (page.model && page.model.text !== text) page.model.text = text
        }
        Repeater {
            model: page.model ? page.model.recipients : []
            delegate: NicknameText {
                objectName: "moment-draft-recipient-" + index
                Layout.fillWidth: true
                nickname: modelData
                // A name starts where the row does, whatever its own direction.
                horizontalAlignment: Localization.rightToLeft ? Text.AlignRight : Text.AlignLeft
            }
        }
        Button {
            objectName: "moment-draft-audience"
            enabled: page.model && page.model.interactive
            text: Localization.texts.momentChooseAudience
            onClicked: page.model.chooseAudience(page.model.generation)
        }
        Label {
            objectName: "moment-draft-lifetime"
            text: Localization.texts.momentLifetimeNotice
            color: Theme.colors.onSurfaceVariant
        }
        Label {
            objectName: "moment-draft-error"
            visible: page.model && page.model.errorText.length > 0
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            text: page.model ? page.model.errorText : ""
            color: Theme.colors.error
            font.weight: Font.Medium
        }
        Label {
            objectName: "moment-draft-status"
            visible: page.model && page.model.status.length > 0
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            text: page.model ? page.model.status : ""
            color: Theme.colors.onSurfaceVariant
            font.weight: Font.Medium
        }
        FilledButton {
            objectName: "moment-draft-share"
            Layout.fillWidth: true
            enabled: page.model && page.model.shareEnabled
            text: Localization.texts.momentShareAction
            onClicked: page.model.share(page.model.generation)
        }
        Button {
            objectName: "moment-draft-retry"
            visible: page.model && page.model.retryShown
            enabled: page.model && page.model.retryEnabled
            text: Localization.texts.retryAction
            onClicked: page.model.retry(page.model.generation)
        }
    }
}
