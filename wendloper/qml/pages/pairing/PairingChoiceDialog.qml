import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// A confirmation of the pairing screens: a title, a text and its answers, the filled one last.
// The result is the chosen answer's place among the choices, counted from 1; 0 when dismissed.
AppDialog {
    id: dialog
    objectName: "pairing-choice-dialog"
    property string text
    // [{label, answer, filled}]
    property var choices: []
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 400, 560)
    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    contentItem: Flickable {
        id: scroll
        // Delayed: while the window resizes, the dialog's size and the wrapped text's height would
        // feed each other within one update.
        Binding {
            target: scroll
            property: "implicitHeight"
            value: Math.min(body.implicitHeight, dialog.parent ? dialog.parent.height * 0.6 : 400)
            delayed: true
        }
        contentWidth: width
        contentHeight: body.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        Label {
            id: body
            objectName: "pairing-choice-text"
            width: parent.width
            text: dialog.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.textColor
        }
    }

    footer: Flow {
        padding: 8
        spacing: 8
        layoutDirection: Qt.RightToLeft
        Repeater {
            // Declared from the end, so the first answer stands at the start.
            model: dialog.choices.slice().reverse()
            delegate: Button {
                required property var modelData
                required property int index
                objectName: "pairing-choice-" + modelData.answer
                text: modelData.label
                flat: modelData.filled !== true
                highlighted: modelData.filled === true
                height: Math.max(48, implicitHeight)
                // The filled answer is drawn here: the style's raised button does not render offscreen.
                background: Rectangle {
                    implicitWidth: 64
                    implicitHeight: 40
                    radius: Theme.buttonRadius
                    color: modelData.filled === true ? Theme.colors.primary : "transparent"
                }
                contentItem: IconTextContent {
                    color: modelData.filled === true ? Theme.colors.onPrimary : Theme.colors.primary
                }
                onClicked: {
                    dialog.result = dialog.choices.length - index
                    dialog.close()
                }
            }
        }
    }
}
