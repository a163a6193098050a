import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// A notice that a service opens as a page: a title, a text and its buttons. The page's result
// is the index of the button pressed, which also closes it.
Page {
    id: page
    objectName: "noticePage"

    // The page's own title is the notice's title.
    property string noticeName
    property string text
    property var buttons: []
    property bool dismissible: true
    property var result

    background: Rectangle { color: Theme.background }

    Keys.onEscapePressed: function (event) {
        event.accepted = !page.dismissible
        if (page.dismissible && page.StackView.view)
            page.StackView.view.pop()
    }

    ColumnLayout {
        width: Math.min(page.width - 48, 560)
        x: (page.width - width) / 2
        y: Math.max(24, (page.height - implicitHeight) / 2)
        spacing: 16

        Label {
            objectName: "noticeTitle"
            Layout.fillWidth: true
            text: page.title
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 22
            color: Theme.textColor
        }
        Label {
            objectName: "noticeText"
            Layout.fillWidth: true
            text: page.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.textColor
        }
        Repeater {
            model: page.buttons
            delegate: FilledButton {
                objectName: "noticeButton" + index
                Layout.alignment: Qt.AlignRight
                text: modelData
                onClicked: {
                    page.result = index
                    if (page.StackView.view)
                        page.StackView.view.pop()
                }
            }
        }
    }
}
