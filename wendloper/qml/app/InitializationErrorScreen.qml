import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// Shown when the application could not start. It has no control: the user restarts the program.
AppFrame {
    id: screen
    objectName: "initializationErrorScreen"
    // The catalogue's "Error" label, ": " and the error's text.
    property string detail

    Flickable {
        id: scroller
        anchors.fill: parent
        clip: true
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight + 48)
        boundsBehavior: Flickable.StopAtBounds

        ColumnLayout {
            id: column
            width: Math.min(scroller.width - 48, 560)
            x: (scroller.width - width) / 2
            y: Math.max(24, (scroller.height - implicitHeight) / 2)
            spacing: 16

            // The error icon: an exclamation mark in a filled circle.
            Rectangle {
                objectName: "errorIcon"
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 50
                implicitHeight: 50
                radius: 25
                color: Theme.colors.error
                Accessible.ignored: true
                Label {
                    anchors.centerIn: parent
                    text: "!"
                    font.pixelSize: 32
                    font.bold: true
                    color: Theme.colors.onError
                }
            }

            Label {
                objectName: "errorTitle"
                Layout.fillWidth: true
                text: Localization.texts.startupErrorTitle
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                font.pixelSize: 22
                font.bold: true
                color: Theme.textColor
            }

            Label {
                objectName: "errorBody"
                Layout.fillWidth: true
                text: Localization.texts.startupErrorBody
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                color: Theme.textColor
            }

            Label {
                objectName: "errorDetail"
                Layout.fillWidth: true
                text: screen.detail
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                color: Theme.colors.onSurfaceVariant
            }
        }
    }
}
