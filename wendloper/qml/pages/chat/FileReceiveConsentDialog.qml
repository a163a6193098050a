import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// Whether to receive a disk-size file: its name, the sender's in-person state, its size and what
// receiving means. Accepted to receive; rejected or dismissed otherwise.
AppDialog {
    id: dialog
    objectName: "fileReceiveConsentDialog"
    property string fileName
    property double fileSize
    property string consentText
    property bool isVideo
    property bool senderVerified
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 400, 560)
    title: Localization.texts.largeFileReceiveAction
    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    contentItem: Flickable {
        implicitHeight: Math.min(body.implicitHeight, dialog.parent ? dialog.parent.height * 0.6 : 400)
        contentWidth: width
        contentHeight: body.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ColumnLayout {
            id: body
            width: parent.width
            spacing: 12
            Label {
                objectName: "consent-file-name"
                horizontalAlignment: Text.AlignLeft
                Layout.fillWidth: true
                text: dialog.fileName
                textFormat: Text.PlainText
                maximumLineCount: 3
                elide: Text.ElideRight
                wrapMode: Text.Wrap
                color: Theme.textColor
            }
            Label {
                objectName: "consent-not-in-person"
                visible: !dialog.senderVerified
                Layout.fillWidth: true
                text: Localization.texts.contactNeedsInPerson
                font.pixelSize: 12
                wrapMode: Text.Wrap
                color: Theme.colors.onSurfaceVariant
            }
            Label {
                objectName: "consent-text"
                Layout.fillWidth: true
                text: dialog.consentText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.textColor
            }
            Label {
                objectName: "consent-video-notice"
                visible: dialog.isVideo
                Layout.fillWidth: true
                text: Localization.texts.videoOriginalNotice
                wrapMode: Text.Wrap
                color: Theme.textColor
            }
        }
    }

    footer: DialogButtonBox {
        Button {
            objectName: "consent-cancel"
            text: Localization.texts.cancel
            flat: true
            implicitHeight: 48
            onClicked: dialog.reject()
        }
        FilledButton {
            objectName: "consent-receive"
            text: Localization.texts.largeFileReceiveAction
            onClicked: dialog.accept()
        }
    }
}
