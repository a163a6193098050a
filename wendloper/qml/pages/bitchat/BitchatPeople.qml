import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// The nearby Bitchat people on the "Around me" list, and the notice of a failed Bitchat start
// with its retry; nothing at all while Bitchat is not eligible.
ColumnLayout {
    id: strip
    objectName: "bitchat-people"

    property bool active: false
    property bool routeCurrent: true
    property bool showPeople: true
    property string query: ""
    readonly property bool shown: peopleModel.shown && (peopleModel.failed || peopleModel.people.length > 0)
    readonly property alias model: peopleModel

    visible: shown
    spacing: 0

    BitchatPeopleModel {
        id: peopleModel
        active: strip.active
        routeCurrent: strip.routeCurrent
        showPeople: strip.showPeople
        query: strip.query
    }
    Component.onCompleted: peopleModel.begin()
    Component.onDestruction: peopleModel.dispose()

    ColumnLayout {
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        Layout.topMargin: 8
        Layout.bottomMargin: 8
        visible: peopleModel.failed
        spacing: 8
        Label {
            objectName: "bitchat-people-failure"
            Layout.fillWidth: true
            text: Localization.texts.connectionFailed
            wrapMode: Text.Wrap
            color: Theme.colors.error
        }
        Button {
            objectName: "bitchat-people-retry"
            Layout.alignment: Qt.AlignLeading
            enabled: !peopleModel.retrying
            text: peopleModel.retrying ? Localization.texts.findingWorking : Localization.texts.bleRetry
            onClicked: peopleModel.retry()
        }
    }

    Repeater {
        model: peopleModel.people
        delegate: ItemDelegate {
            id: row
            objectName: modelData.key
            focusPolicy: Qt.StrongFocus
            Layout.fillWidth: true
            Accessible.role: Accessible.Button
            Accessible.name: modelData.nickname
            onClicked: peopleModel.tap(modelData.id, row)
            contentItem: RowLayout {
                spacing: 16
                Icon {
                    Layout.minimumWidth: 40
                    name: "person"
                    font.pixelSize: 22
                    color: Theme.colors.primary
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    NicknameText {
                        objectName: modelData.key + "-title"
                        Layout.fillWidth: true
                        nickname: modelData.nickname
                        elide: Text.ElideRight
                        font.pixelSize: Math.round(16 * Theme.textScale)
                    }
                    Label {
                        Layout.fillWidth: true
                        text: "Bitchat"
                        horizontalAlignment: Text.AlignLeft
                        font.pixelSize: Math.round(14 * Theme.textScale)
                        color: Theme.colors.onSurfaceVariant
                    }
                }
                Icon {
                    name: "chevron_right"; directional: true
                    font.pixelSize: 22
                    color: Theme.colors.onSurfaceVariant
                }
            }
        }
    }
}
