import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The frame of every social screen: a bar with the title, or, when the title would wrap or crowd
// the screen, a bar without it and the title as the body's first heading. The body scrolls,
// centred and at most 760 wide.
Page {
    id: frame
    property string frameTitle
    property bool backButton: true
    default property alias body: column.data
    signal back()

    background: Rectangle { color: Theme.background }

    SocialProfileScaffoldLayout {
        id: rule
        title: frame.frameTitle
        availableWidth: frame.width
        // The page's height already holds its bar.
        availableHeight: frame.height
        backButton: frame.backButton
        textScale: Theme.textScale
        rightToLeft: Qt.application.layoutDirection === Qt.RightToLeft
    }

    header: ToolBar {
        Material.background: Theme.colors.surface
        Material.foreground: Theme.textColor
        implicitHeight: rule.toolbarHeight
        RowLayout {
            anchors.fill: parent
            ToolButton {
                objectName: "socialBack"
                visible: frame.backButton
                implicitWidth: 48
                implicitHeight: 48
                contentItem: Icon { name: "arrow_back"; directional: true }
                Accessible.name: Localization.texts.close
                onClicked: frame.back()
            }
            Label {
                objectName: "socialBarTitle"
                visible: !rule.titleInBody
                Layout.fillWidth: true
                text: frame.frameTitle
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font: rule.titleFont
                Accessible.role: Accessible.Heading
            }
        }
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 32
        clip: true
        ScrollBar.vertical: ScrollBar {}
        ColumnLayout {
            id: column
            width: Math.min(760, parent.width) - 32
            x: (parent.width - width) / 2
            y: 16
            spacing: 12
            Label {
                objectName: "socialBodyTitle"
                visible: rule.titleInBody
                Layout.fillWidth: true
                text: frame.frameTitle
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font: rule.titleFont
                Accessible.role: Accessible.Heading
            }
        }
    }
}
