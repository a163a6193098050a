import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The push-to-talk screen of one scope: title, the public notice, the talk time, who speaks,
// the talk control, the error or sent line, availability and the closing note. Every decision is
// the page model's.
Page {
    id: page
    objectName: "talkie"

    // "private", "group" or "public", and the contact's or group's id and name.
    property string scope: "private"
    property string scopeId
    property string scopeName
    property alias model: talkieModel
    readonly property var v: talkieModel.view
    property var result
    readonly property bool windowActive: Window.active

    TalkiePageModel {
        id: talkieModel
        objectName: "talkieModel"
    }

    Component.onCompleted: talkieModel.begin(page.scope, page.scopeId, page.scopeName)
    Component.onDestruction: talkieModel.dispose()
    StackView.onActivated: talkieModel.setRouteCurrent(true)
    StackView.onDeactivated: talkieModel.setRouteCurrent(false)
    StackView.onRemoved: talkieModel.dispose()
    onWindowActiveChanged: talkieModel.focusChanged()

    background: Rectangle { color: Theme.background }

    header: ToolBar {
        Material.background: Theme.colors.surface
        Material.foreground: Theme.textColor
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 8
            anchors.rightMargin: 8
            ToolButton {
                objectName: "talkie-back"
                contentItem: Icon { name: "arrow_back"; directional: true }
                Accessible.name: Localization.texts.close
                onClicked: if (page.StackView.view) page.StackView.view.popPage()
            }
            Label {
                objectName: "talkie-app-title"
                Layout.fillWidth: true
                text: page.v.appTitle || ""
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: 20
                color: Theme.textColor
            }
            ToolButton {
                objectName: "talkie-public-icon"
                visible: page.v.publicIcon === true
                contentItem: Icon { name: "public" }
                Accessible.name: page.v.publicHint || ""
                ToolTip.visible: hovered || pressed
                ToolTip.text: page.v.publicTooltip || ""
            }
        }
    }

    Flickable {
        id: scroll
        anchors.fill: parent
        contentWidth: width
        contentHeight: content.implicitHeight + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: content
            width: Math.min(scroll.width - 32, 640)
            x: (scroll.width - width) / 2
            y: 16
            spacing: 16

            NicknameText {
                objectName: "talkie-title"
                Layout.fillWidth: true
                nickname: page.v.title || ""
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(22 * Theme.textScale)
                color: Theme.textColor
            }

            Loader {
                objectName: "talkie-notice"
                Layout.fillWidth: true
                active: talkieModel.notice
                visible: active
                sourceComponent: PublicVoiceNotice {}
            }

            Label {
                objectName: "talkie-own-time"
                Layout.fillWidth: true
                visible: page.v.ownTimeShown === true
                text: page.v.ownTime || ""
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: Math.round(18 * Theme.textScale)
                color: Theme.textColor
            }

            Label {
                objectName: "talkie-floor"
                Layout.fillWidth: true
                visible: page.v.floorShown === true
                text: page.v.floorText || ""
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                color: Theme.colors.primary
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            Label {
                objectName: "talkie-floor-time"
                Layout.fillWidth: true
                visible: page.v.floorShown === true && page.v.floorTimeShown === true
                text: page.v.floorTime || ""
                horizontalAlignment: Text.AlignHCenter
                color: Theme.colors.onSurfaceVariant
            }

            Label {
                objectName: "talkie-speaker"
                Layout.fillWidth: true
                visible: page.v.speakerShown === true
                text: page.v.speakerText || ""
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                color: Theme.textColor
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }

            TalkieControls {
                Layout.alignment: Qt.AlignHCenter
                controls: talkieModel.controls
            }

            RowLayout {
                objectName: "talkie-error-row"
                Layout.fillWidth: true
                visible: (page.v.errorText || "").length > 0
                Label {
                    objectName: "talkie-error"
                    Layout.fillWidth: true
                    text: page.v.errorText || ""
                    wrapMode: Text.Wrap
                    color: Theme.colors.error
                }
                Button {
                    objectName: "talkie-retry"
                    flat: true
                    text: page.v.retryLabel || ""
                    onClicked: talkieModel.retry()
                }
            }
            Label {
                objectName: "talkie-sent"
                Layout.fillWidth: true
                visible: (page.v.sentText || "").length > 0
                text: page.v.sentText || ""
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                color: Theme.textColor
            }

            Label {
                objectName: "talkie-availability"
                Layout.fillWidth: true
                visible: text.length > 0
                text: page.v.availability || ""
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                color: Theme.colors.onSurfaceVariant
            }

            Label {
                objectName: "talkie-closing"
                Layout.fillWidth: true
                text: page.v.closingNote || ""
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: Theme.colors.onSurfaceVariant
            }
        }
    }
}
