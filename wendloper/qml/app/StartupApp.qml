import QtQuick
import Wendloper

// The stand-alone start-up application: its only page is the start-up page.
AppFrame {
    objectName: "startupApp"

    StartupPage {
        anchors.fill: parent
    }
}
