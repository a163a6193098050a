import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// "View profile": another person's profile over its page model.
SocialProfileScaffold {
    id: page
    objectName: "socialPeerProfilePage"
    property var model
    property var result
    frameTitle: model ? model.title : ""
    onBack: close()

    function close() {
        if (StackView.view && StackView.view.currentItem === page)
            StackView.view.pop()
    }

    // Top route from the push on: the load after the first frame must not wait for the transition.
    readonly property bool routeCurrent: StackView.status === StackView.Active || StackView.status === StackView.Activating
                                         || StackView.view === null
    onRouteCurrentChanged: if (model) model.setRouteCurrent(routeCurrent)
    Component.onDestruction: if (model) model.closePage()

    ProgressBar {
        objectName: "social-peer-loading"
        visible: page.model && page.model.loading
        indeterminate: true
        Layout.fillWidth: true
    }
    SocialProfileDisplayView {
        Layout.fillWidth: true
        look: page.model ? page.model.display : ({})
        photoBytes: page.model ? page.model.photoBytes : ""
        onShowPhoto: page.model.showPhoto()
    }
    Label {
        objectName: "social-peer-error"
        visible: page.model && page.model.errorText.length > 0
        Layout.fillWidth: true
        wrapMode: Text.WordWrap
        color: Theme.colors.error
        text: page.model ? page.model.errorText : ""
    }
    Button {
        objectName: "social-peer-retry"
        visible: page.model && page.model.retryShown
        enabled: page.model && page.model.retryEnabled
        text: Localization.texts.retryAction
        onClicked: page.model.refresh()
    }
    FilledButton {
        objectName: "social-peer-chat"
        visible: page.model && page.model.chatShown
        enabled: page.model && page.model.actionsEnabled
        Layout.fillWidth: true
        text: Localization.texts.startConversation
        onClicked: page.model.startConversation()
    }
    SociableWaveActionView {
        visible: page.model && page.model.waveShown
        Layout.fillWidth: true
        look: page.model ? page.model.waveLook : ({})
        onWaved: page.model.sendWave()
    }
    Button {
        objectName: "social-peer-block"
        enabled: page.model && page.model.actionsEnabled
        flat: true
        text: Localization.texts.block_user
        onClicked: page.model.blockPeer()
    }
    Button {
        objectName: "social-peer-report"
        enabled: page.model && page.model.actionsEnabled
        flat: true
        text: Localization.texts.communityReport
        onClicked: page.model.reportPeer()
    }
}
