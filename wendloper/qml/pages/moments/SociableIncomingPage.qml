import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// "Hello received": who waved, their photo on request, and Accept, Ignore or Block and report.
// Every decision is the page model's.
SocialProfileScaffold {
    id: page
    objectName: "sociableIncomingPage"
    property var model
    property var result
    readonly property var look: model ? model.look : ({})
    frameTitle: model ? model.title : ""
    onBack: close()

    function close() {
        if (StackView.view && StackView.view.currentItem === page)
            StackView.view.pop()
    }

    readonly property bool routeCurrent: StackView.status === StackView.Active || StackView.status === StackView.Activating
    onRouteCurrentChanged: if (model) model.setRouteCurrent(routeCurrent)
    Component.onDestruction: if (model) model.closePage()

    SocialAvatar {
        Layout.alignment: Qt.AlignHCenter
        name: page.model ? page.model.displayName : ""
        size: 40
    }
    NicknameText {
        objectName: "incoming-wave-name"
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        nickname: page.model ? page.model.displayName : ""
        font.pixelSize: 22
    }
    Button {
        objectName: "incoming-wave-photo"
        visible: page.look.showPhotoButton === true
        enabled: page.look.showPhotoEnabled === true
        Layout.alignment: Qt.AlignHCenter
        text: Localization.texts.socialProfileShowPhoto
        onClicked: page.model.showPhoto(page.model.generation)
    }
    SocialProfilePhoto {
        objectName: "incoming-wave-photo-image"
        visible: page.look.photoShown === true
        Layout.alignment: Qt.AlignHCenter
        Layout.preferredWidth: Math.min(448, page.width - 32)
        Layout.preferredHeight: Layout.preferredWidth
        bytes: page.model ? page.model.photoBytes : ""
    }
    Label {
        objectName: "incoming-wave-error"
        visible: page.model && page.model.errorText.length > 0
        Layout.fillWidth: true
        wrapMode: Text.WordWrap
        text: page.model ? page.model.errorText : ""
        color: Theme.colors.error
        font.weight: Font.Medium
    }
    Label {
        objectName: "incoming-wave-waiting"
        visible: page.look.waiting === true
        Layout.fillWidth: true
        wrapMode: Text.WordWrap
        text: Localization.texts.pairingWaiting
        color: Theme.colors.onSurfaceVariant
        font.weight: Font.Medium
    }
    FilledButton {
        objectName: "incoming-wave-accept"
        visible: page.look.decisionsShown === true
        enabled: page.look.decisionsEnabled === true
        Layout.fillWidth: true
        text: Localization.texts.accept
        onClicked: page.model.accept(page.model.generation)
    }
    Button {
        objectName: "incoming-wave-ignore"
        visible: page.look.decisionsShown === true
        enabled: page.look.decisionsEnabled === true
        Layout.fillWidth: true
        text: Localization.texts.ignoreConversation
        onClicked: page.model.ignore(page.model.generation)
    }
    Button {
        objectName: "incoming-wave-block-report"
        visible: page.look.decisionsShown === true
        enabled: page.look.decisionsEnabled === true
        flat: true
        Layout.fillWidth: true
        text: page.look.blockLabel || ""
        onClicked: page.model.blockAndReport(page.model.generation)
    }
    FilledButton {
        objectName: "incoming-wave-report-retry"
        visible: page.look.retryShown === true
        enabled: page.look.retryEnabled === true
        Layout.fillWidth: true
        text: Localization.texts.retryAction
        onClicked: page.model.retryReport(page.model.generation)
    }
}
