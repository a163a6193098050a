import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// Shown while the application starts.
Pane {
    id: screen
    objectName: "startupScreen"
    padding: 0

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 24

        Label {
            objectName: "productName"
            Layout.alignment: Qt.AlignHCenter
            text: "Wendloper"
            font.pixelSize: 32
            font.weight: Font.Medium
        }

        BusyIndicator {
            objectName: "startupProgress"
            Layout.alignment: Qt.AlignHCenter
            running: true
        }
    }
}
