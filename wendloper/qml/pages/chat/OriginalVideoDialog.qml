import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// Whether an original, uncompressed video goes out: accepted only when confirmed.
AppDialog {
    id: dialog
    objectName: "originalVideoDialog"
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 400, 560)
    title: Localization.texts.sendMessageAction
    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    contentItem: Flickable {
        id: scroll
        // Delayed: while the window resizes, the dialog's size and the wrapped text's height would
        // feed each other within one update.
        Binding {
            target: scroll
            property: "implicitHeight"
            value: Math.min(notice.implicitHeight, dialog.parent ? dialog.parent.height * 0.6 : 400)
            delayed: true
        }
        contentWidth: width
        contentHeight: notice.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        Label {
            id: notice
            objectName: "video-notice"
            width: parent.width
            text: Localization.texts.videoOriginalNotice
            wrapMode: Text.Wrap
            color: Theme.textColor
        }
    }

    footer: DialogButtonBox {
        Button {
            objectName: "video-cancel"
            text: Localization.texts.cancel
            flat: true
            implicitHeight: 48
            onClicked: dialog.reject()
        }
        FilledButton {
            objectName: "video-send"
            text: Localization.texts.sendMessageAction
            onClicked: dialog.accept()
        }
    }
}
