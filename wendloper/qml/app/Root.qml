import QtQuick
import QtQuick.Controls
import Wendloper

// The root page: shows whatever RootRouter decides.
Item {
    id: root
    objectName: "root"
    property alias router: router

    RootRouter {
        id: router
        objectName: "rootRouter"
    }

    Loader {
        objectName: "rootPage"
        anchors.fill: parent
        active: router.route !== RootPage.ProfileFlow
        sourceComponent: {
            switch (router.route) {
            case RootPage.Welcome:
                return welcome
            case RootPage.AgeGate:
                return ageGate
            case RootPage.Community:
                return community
            case RootPage.Home:
                return home
            default:
                return spinner
            }
        }
    }

    // One flow page per flow: a new flow builds a new page.
    Repeater {
        model: router.route === RootPage.ProfileFlow ? [router.flowKey] : []
        delegate: InitialProfileFlowPage {
            width: root.width
            height: root.height
            profileSaved: router.profileSaved
            onProfileSavedRequested: router.markProfileSaved()
            onBackRequested: router.returnToProfileForm()
            onFinishedRequested: router.finishProfileFlow()
        }
    }

    Component {
        id: spinner
        Item {
            objectName: "rootSpinner"
            BusyIndicator {
                anchors.centerIn: parent
                running: true
            }
        }
    }

    Component {
        id: welcome
        Welcome {
            onStarted: router.dismissWelcome()
        }
    }

    Component {
        id: ageGate
        AgeGatePage {
            onboarding: router.onboarding
        }
    }

    Component {
        id: community
        CommunityPage {
            acceptanceRequired: true
        }
    }

    Component {
        id: home
        HomePage {
            // A page pushed over the root covers the home page.
            routeOnTop: !root.StackView.view || root.StackView.status === StackView.Active
        }
    }
}
