import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The software licences: the application's icon, name and version, then each bundled notice
// with the packages it covers.
Page {
    id: page
    objectName: "licensePage"
    property string applicationName: "Wendloper"
    property string applicationVersion
    // A list model with the roles packages and text.
    property var notices
    property var result
    title: Localization.texts.softwareLicenses

    background: Rectangle { color: Theme.background }

    header: ToolBar {
        Material.background: Theme.colors.surface
        Material.foreground: Theme.textColor
        RowLayout {
            anchors.fill: parent
            ToolButton {
                objectName: "licenseBack"
                implicitWidth: Math.max(48, implicitContentWidth + leftPadding + rightPadding)
                implicitHeight: Math.max(48, implicitContentHeight + topPadding + bottomPadding)
                contentItem: Icon { name: "arrow_back"; directional: true }
                Accessible.name: Localization.texts.close
                onClicked: page.StackView.view ? page.StackView.view.pop() : undefined
            }
            Label {
                Layout.fillWidth: true
                text: page.title
                font.pixelSize: Math.round(20 * Theme.textScale)
                elide: Text.ElideRight
            }
        }
    }

    ListView {
        id: list
        objectName: "licenseList"
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(parent.width, 800)
        clip: true
        model: page.notices
        spacing: 8
        ScrollBar.vertical: ScrollBar {}
        header: ColumnLayout {
            width: list.width
            spacing: 8
            Image {
                objectName: "licenseIcon"
                Layout.topMargin: 24
                Layout.alignment: Qt.AlignHCenter
                source: "qrc:/assets/branding/store-icon.png"
                // Not kept in the process-wide pixmap cache once the page closes.
                cache: false
                sourceSize.width: 64
                sourceSize.height: 64
                width: 64
                height: 64
                Layout.preferredWidth: 64
                Layout.preferredHeight: 64
                Accessible.ignored: true
            }
            Label {
                objectName: "licenseName"
                Layout.alignment: Qt.AlignHCenter
                text: page.applicationName
                textFormat: Text.PlainText
                font.pixelSize: Math.round(24 * Theme.textScale)
                color: Theme.textColor
            }
            Label {
                objectName: "licenseVersion"
                Layout.alignment: Qt.AlignHCenter
                visible: page.applicationVersion.length > 0
                text: page.applicationVersion
                color: Theme.colors.onSurfaceVariant
            }
            Item { Layout.preferredHeight: 16 }
        }
        delegate: ColumnLayout {
            required property var packages
            required property string text
            width: list.width
            spacing: 4
            Label {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                text: packages.join(", ")
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.weight: Font.Medium
                color: Theme.textColor
            }
            Label {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                text: parent.text
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(12 * Theme.textScale)
                color: Theme.colors.onSurfaceVariant
            }
        }
    }
}
