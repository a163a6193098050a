import QtQuick
import QtQuick.Controls
import Wendloper

// The application over one service registry: the navigator with the root as its home and the
// named route "/welcome" leading to the first profile form, and the snack-bar messenger above
// every page.
AppFrame {
    id: app
    objectName: "myApp"

    // Opens a named route; false when there is no such route.
    function openNamed(name) {
        if (name === "/welcome") {
            navigator.push(welcomeRoute)
            return true
        }
        return false
    }

    // The arrival alarm goes above the SOS banner, which goes above the contact-policy notice; each
    // stays usable while it covers the screens.
    ArrivalAttention {
        anchors.fill: parent

        EmergencyShell {
            anchors.fill: parent

            ContactPolicyAttention {
                anchors.fill: parent

                NavigatorStack {
                    id: navigator
                    anchors.fill: parent
                    initialItem: Root {}
                }
            }
        }
    }

    coverNotice: snackBars

    SnackBarHost { id: snackBars }

    Component {
        id: welcomeRoute
        Welcome {
            objectName: "welcomeRoute"
            onStarted: navigator.push(loginPage)
        }
    }

    // The first profile form on its own: a save hands the whole stack to the root routing.
    Component {
        id: loginPage
        Login {
            objectName: "loginPage"
            onRootRequested: navigator.replace(null, rootPage)
        }
    }

    Component {
        id: rootPage
        Root {}
    }
}
