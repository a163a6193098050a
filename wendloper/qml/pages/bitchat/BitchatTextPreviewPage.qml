import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// "Before sending": the text preview as a page; its result is true once the text was sent.
Page {
    id: page
    objectName: "bitchatTextPreviewPage"

    property QtObject previewHandle
    property var result: false
    readonly property alias view: preview
    readonly property bool routeActive: page.StackView.status === StackView.Active

    // Called by the preview's handlers.
    function finish(sent) {
        page.result = sent === true
        if (page.StackView.view) page.StackView.view.popPage()
    }

    background: Rectangle { color: Theme.background }

    header: ToolBar {
        Material.background: Theme.colors.surface
        Material.foreground: Theme.textColor
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 8
            anchors.rightMargin: 8
            ToolButton {
                objectName: "bitchat-preview-back"
                contentItem: Icon { name: "arrow_back"; directional: true }
                Accessible.name: Localization.texts.close
                onClicked: if (page.StackView.view) page.StackView.view.popPage()
            }
            Item { Layout.fillWidth: true }
        }
    }

    BitchatTextPreviewView {
        id: preview
        anchors.fill: parent
        handle: page.previewHandle
        route: page
        routeCurrent: page.routeActive
    }
}
