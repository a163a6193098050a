import QtQuick
import QtQuick.Controls
import Wendloper

// The app invitation page: the finding page frame titled by the page model, over the invitation
// view. The page may be popped only once its model has left.
FindingPageScaffold {
    id: page
    objectName: "appInvitation"
    property alias model: invitationModel
    property var result

    title: invitationModel.title
    onBackRequested: invitationModel.tapLeave()

    AppInvitationPageModel {
        id: invitationModel
        objectName: "appInvitationModel"
        topPage: page.StackView.view ? page.StackView.index === page.StackView.view.depth - 1 : true
        onPopRequested: {
            if (page.StackView.view)
                page.StackView.view.popPage()
        }
    }

    Component.onCompleted: {
        invitationModel.begin()
        // After the first frame.
        Qt.callLater(invitationModel.open)
    }
    Component.onDestruction: invitationModel.dispose()

    AppInvitationView {
        model: invitationModel
    }
}
