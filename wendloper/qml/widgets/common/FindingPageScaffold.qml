import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The finding screens' page frame: the title in the app bar (moved into the list as a heading
// when asked to, when it wraps or when the bar would crowd a low window) and the children in a
// scrolling list at most 760 wide. The list's area publishes its size to the children
// (FindingPageScaffold::viewportOf).
Page {
    id: scaffold
    objectName: "finding-page-scaffold"
    default property alias content: column.data
    // The back button or gesture; the page decides whether it may go.
    signal backRequested()

    // Forces the title into the content.
    property bool titleInBody: false
    // A page above another shows the back button.
    property bool backButton: scaffold.StackView.index > 0
    readonly property bool titleMoved: titleRule.inBody

    FindingScaffoldTitle {
        id: titleRule
        title: scaffold.title
        forcedInBody: scaffold.titleInBody
        pageWidth: scaffold.width
        availableHeight: scaffold.height
        backButton: scaffold.backButton
        textScale: Theme.textScale
        rightToLeft: scaffold.LayoutMirroring.enabled
    }

    background: Rectangle { color: Theme.background }
    Keys.onBackPressed: function (event) {
        event.accepted = true
        scaffold.backRequested()
    }

    header: ToolBar {
        objectName: "finding-page-bar"
        implicitHeight: titleRule.toolbarHeight
        Material.background: Theme.colors.surface
        Material.foreground: Theme.textColor
        RowLayout {
            anchors.fill: parent
            // Without a back button the title starts where the content does.
            anchors.leftMargin: scaffold.backButton ? 8 : 16
            anchors.rightMargin: 8
            ToolButton {
                objectName: "finding-page-back"
                visible: scaffold.backButton
                contentItem: Icon { name: "arrow_back"; directional: true }
                Accessible.name: Localization.texts.close
                onClicked: scaffold.backRequested()
            }
            Label {
                objectName: "finding-page-title"
                Layout.fillWidth: true
                text: scaffold.title
                textFormat: Text.PlainText
                visible: !scaffold.titleMoved
                font: titleRule.titleFont
                color: Theme.textColor
                Accessible.role: Accessible.Heading
            }
        }
    }

    FindingViewport {
        id: viewport
        objectName: "finding-page-viewport"
        anchors.fill: parent

        Flickable {
            id: scroll
            anchors.fill: parent
            contentWidth: width
            contentHeight: column.implicitHeight + 32
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}

            ColumnLayout {
                id: column
                width: Math.min(scroll.width - 32, 760)
                x: (scroll.width - width) / 2
                y: 16
                spacing: 16
                Label {
                    objectName: "finding-page-heading"
                    visible: scaffold.titleMoved
                    Layout.fillWidth: true
                    text: scaffold.title
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font: titleRule.titleFont
                    color: Theme.textColor
                    Accessible.role: Accessible.Heading
                }
            }
        }
    }
}
