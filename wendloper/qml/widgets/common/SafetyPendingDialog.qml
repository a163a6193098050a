import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// A send still waits for some groups: close, abandon it, or retry. "result": 1 retry, 2 abandon, 0 none.
AppDialog {
    id: dialog
    objectName: "safetyPendingDialog"
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 520, 520)
    modal: true
    title: Localization.texts.safetyTitle
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    function answer(choice) {
        dialog.result = choice
        dialog.close()
    }

    contentItem: Flickable {
        LayoutMirroring.enabled: Localization.rightToLeft
        LayoutMirroring.childrenInherit: true
        implicitHeight: Math.min(content.implicitHeight, dialog.parent ? dialog.parent.height * 0.6 : 400)
        contentWidth: width
        contentHeight: content.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ColumnLayout {
            id: content
            width: parent.width
            spacing: 0
            Label {
                objectName: "safetyPendingText"
                Layout.fillWidth: true
                text: Localization.texts.safetyPending + "\n\n" + Localization.texts.safetyCancelPendingHint
                wrapMode: Text.Wrap
                color: Theme.textColor
            }
            Flow {
                Layout.fillWidth: true
                Layout.topMargin: 16
                layoutDirection: Qt.RightToLeft
                spacing: 8
                FilledButton {
                    objectName: "safetyPendingRetry"
                    text: Localization.texts.retryAction
                    onClicked: dialog.answer(1)
                }
                Button {
                    objectName: "safetyPendingAbandon"
                    text: Localization.texts.safetyCancelPending
                    flat: true
                    onClicked: dialog.answer(2)
                }
                Button {
                    objectName: "safetyPendingClose"
                    text: Localization.texts.close
                    flat: true
                    onClicked: dialog.answer(0)
                }
            }
        }
    }
}
