import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// An alert dialog that taps outside do not close: a title, a scrollable text and the actions
// given as its footer buttons. closed() tells that it is done.
AppDialog {
    id: dialog
    objectName: "alertDialogBox"
    property string text
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 400, 560)
    modal: true
    closePolicy: Popup.NoAutoClose

    contentItem: Flickable {
        implicitHeight: Math.min(body.implicitHeight, dialog.parent ? dialog.parent.height * 0.6 : 400)
        contentWidth: width
        contentHeight: body.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        Label {
            id: body
            objectName: "alertDialogText"
            width: parent.width
            text: dialog.text
            wrapMode: Text.Wrap
            color: Theme.textColor
        }
    }
}
