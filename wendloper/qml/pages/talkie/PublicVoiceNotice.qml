import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The public voice notice: voice clips in "Around me" are public; accepted once before
// publishing.
ColumnLayout {
    id: notice
    objectName: "public-voice-notice"
    readonly property var v: noticeModel.view
    spacing: 8

    PublicVoiceNoticeModel {
        id: noticeModel
        objectName: "publicVoiceNoticeModel"
    }
    Component.onCompleted: noticeModel.begin()
    Component.onDestruction: noticeModel.close()

    Label {
        objectName: "public-notice-summary"
        Layout.fillWidth: true
        text: notice.v.summary || ""
        wrapMode: Text.Wrap
        color: Theme.textColor
    }
    ReflowExpansionTile {
        objectName: "public-notice-tile"
        Layout.fillWidth: true
        title: notice.v.tileTitle || ""
        Label {
            objectName: "public-notice-body"
            Layout.fillWidth: true
            Layout.margins: 16
            text: notice.v.tileBody || ""
            wrapMode: Text.Wrap
            color: Theme.colors.onSurfaceVariant
        }
    }
    FilledButton {
        objectName: "public-notice-accept"
        Layout.alignment: Qt.AlignHCenter
        visible: notice.v.acceptShown === true
        enabled: notice.v.acceptEnabled === true
        text: notice.v.acceptLabel || ""
        onClicked: noticeModel.accept()
    }
    Label {
        objectName: "public-notice-error"
        Layout.fillWidth: true
        visible: text.length > 0
        text: notice.v.errorText || ""
        wrapMode: Text.Wrap
        color: Theme.colors.error
    }
}
