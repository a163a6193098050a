import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// An alert dialog that taps outside do not close: a title, a scrollable text and the actions
// given as its footer buttons. closed() tells that it is done. The text may come from a peer, so
// it is plain text unless a caller asks for another format.
AppDialog {
    id: dialog
    objectName: "alertDialogBox"
    property string text
    property int textFormat: Text.PlainText
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 400, 560)
    modal: true
    closePolicy: Popup.NoAutoClose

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
            objectName: "alertDialogText"
            horizontalAlignment: Text.AlignLeft
            width: parent.width
            text: dialog.text
            textFormat: dialog.textFormat
            wrapMode: Text.Wrap
            color: Theme.textColor
        }
    }
}
