import QtQuick
import QtQuick.Controls
import Wendloper

// The application over one service registry: the navigator with the root as its home and the
// named route "/welcome", and the snack-bar messenger above every page.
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

    StackView {
        id: navigator
        objectName: "navigator"
        anchors.fill: parent
        initialItem: Root {}

        // For the C++ navigator, which cannot call the stack's own variadic methods.
        function pushPage(page) {
            return push(page) !== null
        }
        function popPage() {
            return pop() !== null
        }
    }

    SnackBarHost {}

    Component {
        id: welcomeRoute
        Welcome {
            objectName: "welcomeRoute"
            onStarted: navigator.push(loginPage)
        }
    }

    Component {
        id: loginPage
        RoutePage {
            objectName: "loginPage"
            name: "Login"
        }
    }
}
