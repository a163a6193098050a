import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// Reporting one item: its author, its text (not for profiles), what the report does and whether
// the author is hidden too. Nothing closes it while the report is being stored.
AppDialog {
    id: dialog
    // Drawn here: the style's elevated surface does not render offscreen.
    objectName: "reportDialog"
    property alias model: model

    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 400, 560)
    height: Math.min(implicitHeight, parent ? parent.height - 32 : implicitHeight)
    modal: true
    focus: true
    title: Localization.texts.communityReport
    closePolicy: model.busy ? Popup.NoAutoClose : (Popup.CloseOnEscape | Popup.CloseOnPressOutside)

    ContentReportModel {
        id: model
        objectName: "contentReportModel"
        onCloseRequested: dialog.close()
    }

    contentItem: Flickable {
        id: scroll
        implicitHeight: body.implicitHeight
        contentWidth: width
        contentHeight: body.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: body
            width: scroll.width
            spacing: 12

            NicknameText {

                // A name starts where the row does, whatever its own direction.

                horizontalAlignment: Localization.rightToLeft ? Text.AlignRight : Text.AlignLeft
                objectName: "report-author"
                Layout.fillWidth: true
                nickname: model.authorName
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: Math.round(20 * Theme.textScale)
                color: Theme.textColor
            }
            Label {
                objectName: "report-text"
                Layout.fillWidth: true
                visible: model.showsText
                text: model.contentText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                maximumLineCount: 5
                elide: Text.ElideRight
                color: Theme.textColor
            }
            Label {
                objectName: "report-notice"
                Layout.fillWidth: true
                text: model.notice
                wrapMode: Text.Wrap
                color: Theme.colors.onSurfaceVariant
            }
            CheckDelegate {
                id: hideAuthor
                objectName: "report-hide-author"
                Layout.fillWidth: true
                enabled: !model.busy
                checked: model.hideAuthor
                onToggled: model.hideAuthor = checked
                // A drawn box: the style's image indicator stays in Qt's pixmap cache for good.
                indicator: Rectangle {
                    x: hideAuthor.mirrored ? hideAuthor.leftPadding : hideAuthor.width - width - hideAuthor.rightPadding
                    y: hideAuthor.topPadding + (hideAuthor.availableHeight - height) / 2
                    implicitWidth: 20
                    implicitHeight: 20
                    radius: 2
                    color: hideAuthor.checked ? Theme.colors.primary : "transparent"
                    border.width: 2
                    border.color: hideAuthor.checked ? Theme.colors.primary : Theme.colors.onSurfaceVariant
                    opacity: hideAuthor.enabled ? 1 : 0.38
                    Icon {
                        anchors.centerIn: parent
                        visible: hideAuthor.checked
                        name: "check"
                        font.pixelSize: 14
                        font.bold: true
                        color: Theme.colors.onPrimary
                    }
                }
                contentItem: ColumnLayout {
                    spacing: 2
                    Label {
                        Layout.fillWidth: true
                        Layout.rightMargin: hideAuthor.indicator.width + 8
                        text: Localization.texts.communityHideAuthor
                        wrapMode: Text.Wrap
                        color: Theme.textColor
                    }
                    Label {
                        objectName: "report-anonymous-hint"
                        Layout.fillWidth: true
                        Layout.rightMargin: hideAuthor.indicator.width + 8
                        visible: model.anonymousAuthor
                        text: Localization.texts.anonymousBlockHint
                        wrapMode: Text.Wrap
                        font.pixelSize: 12
                        color: Theme.colors.onSurfaceVariant
                    }
                }
            }
        }
    }

    footer: DialogButtonBox {
        Button {
            objectName: "report-cancel"
            flat: true
            enabled: !model.busy
            text: Localization.texts.cancel
            onClicked: dialog.close()
        }
        Button {
            objectName: "report-submit"
            flat: true
            enabled: !model.busy
            text: Localization.texts.communityReport
            onClicked: model.startSubmit()
        }
    }
}
