import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// Shown while the application opens: the product image, the opening text and a spinner.
Flickable {
    id: page
    objectName: "startupPage"
    clip: true
    contentWidth: width
    contentHeight: Math.max(height, column.implicitHeight + 48)
    boundsBehavior: Flickable.StopAtBounds

    ColumnLayout {
        id: column
        width: Math.min(page.width - 48, 480)
        x: (page.width - width) / 2
        y: Math.max(24, (page.height - implicitHeight) / 2)
        spacing: 24

        Rectangle {
            objectName: "startupImageFrame"
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 96
            implicitHeight: 96
            radius: 24
            color: "transparent"
            clip: true
            Accessible.ignored: true

            Image {
                objectName: "startupImage"
                anchors.fill: parent
                source: "qrc:/assets/branding/store-icon.png"
                sourceSize.width: 96
                sourceSize.height: 96
                fillMode: Image.PreserveAspectFit
                smooth: true
                Accessible.ignored: true
            }
        }

        Label {
            objectName: "startupOpening"
            Layout.fillWidth: true
            text: Localization.texts.startupOpening
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.pixelSize: 22
            color: Theme.textColor
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        BusyIndicator {
            objectName: "startupProgress"
            Layout.alignment: Qt.AlignHCenter
            running: true
            Accessible.ignored: true
        }
    }
}
