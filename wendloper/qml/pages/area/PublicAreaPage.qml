import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// "Around me": the public posts that reached this device and the composer that publishes to the
// area. Standalone it has its own app bar; `embedded` in the home shell's tab it fits the section
// without one. Every decision is the page model's.
Page {
    id: page
    objectName: "publicAreaPage"
    Accessible.name: page.v.title || ""

    property bool embedded: false
    // The host reports that the on-screen keyboard is up.
    property bool compact: false
    // A post to bring into view once the list holds it.
    property string postId: ""
    property alias model: areaModel
    readonly property var v: areaModel.view
    property var result

    PublicAreaPageModel {
        id: areaModel
        objectName: "publicAreaModel"
        embedded: page.embedded
        postId: page.postId
        compact: page.compact || composerRules.needsCompactLayout(page.Window.height,
                                                                  Qt.inputMethod.visible ? Qt.inputMethod.keyboardRectangle.height : 0, 0)
        height: page.height
        screen: page
        onScrollToEnd: function (animated) {
            Qt.callLater(function () { page.scrollTo(Math.max(0, postList.contentHeight - postList.height), animated) })
        }
        onFocusRequested: {
            if (areaModel.focusPostId.length === 0)
                return
            Qt.callLater(function () {
                for (var i = 0; i < cards.count; ++i) {
                    var item = cards.itemAt(i)
                    if (item && item.postId === areaModel.focusPostId) {
                        page.scrollTo(Math.max(0, Math.min(item.y + content.y, postList.contentHeight - postList.height)), true)
                        break
                    }
                }
                areaModel.focusShown()
            })
        }
        onDraftChanged: if (composer.text !== areaModel.draft) composer.text = areaModel.draft
    }
    MessageComposerModel {
        id: composerRules
    }

    function scrollTo(y, animated) {
        scrollAnimation.stop()
        if (animated) {
            scrollAnimation.to = y
            scrollAnimation.start()
        } else {
            postList.contentY = y
        }
    }

    background: Rectangle { color: Theme.background }

    header: ToolBar {
        objectName: "public-area-app-bar"
        visible: page.v.appBar === true
        height: visible ? implicitHeight : 0
        // Its shadow is an offscreen layer, dropped while the bar is not shown.
        Material.elevation: visible ? 4 : 0
        Material.background: Theme.colors.surface
        Material.foreground: Theme.textColor
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 8
            anchors.rightMargin: 8
            ToolButton {
                objectName: "public-area-back"
                visible: page.StackView.view !== null && page.StackView.index > 0
                contentItem: Icon { name: "arrow_back"; directional: true }
                Accessible.name: Localization.texts.close
                onClicked: page.StackView.view.popPage()
            }
            Label {
                objectName: "public-area-title"
                Layout.fillWidth: true
                text: page.v.title || ""
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 20
                color: Theme.textColor
            }
            ToolButton {
                objectName: "public-area-sos"
                contentItem: Icon { name: "sos" }
                ToolTip.visible: hovered
                ToolTip.text: page.v.sosTooltip || ""
                Accessible.name: page.v.sosTooltip || ""
                onClicked: areaModel.openSos()
            }
            ToolButton {
                objectName: "public-area-community"
                contentItem: Icon { name: "shield" }
                ToolTip.visible: hovered
                ToolTip.text: page.v.communityTooltip || ""
                Accessible.name: page.v.communityTooltip || ""
                onClicked: areaModel.openCommunity()
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Flickable {
            id: postList
            objectName: "public-area-list"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: width
            contentHeight: content.implicitHeight + 24
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            NumberAnimation {
                id: scrollAnimation
                target: postList
                property: "contentY"
                duration: 200
                easing.type: Easing.OutCubic
            }

            ColumnLayout {
                id: content
                width: Math.min(postList.width - 24, 900)
                x: (postList.width - width) / 2
                y: 12
                spacing: 10

                Button {
                    objectName: "aid-filter"
                    visible: page.v.aidChip === true
                    checkable: true
                    checked: page.v.aidOnly === true
                    flat: !checked
                    text: (page.v.aidChipLabel || "")
                    contentItem: IconTextContent { iconName: control.checked ? "check" : "" }
                    onClicked: areaModel.setAidOnly(checked)
                }
                Button {
                    objectName: "aid-create"
                    visible: page.v.aidCreate === true
                    enabled: page.v.aidCreateEnabled === true
                    text: (page.v.aidCreateLabel || "")
                    contentItem: IconTextContent { iconName: "add" }
                    onClicked: areaModel.startAidComposer()
                }
                Label {
                    objectName: "area-in-person-hint"
                    visible: (page.v.inPersonHint || "").length > 0
                    Layout.fillWidth: true
                    text: page.v.inPersonHint || ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.colors.onSurfaceVariant
                }
                Button {
                    objectName: "area-invisible"
                    visible: (page.v.invisible || "").length > 0
                    flat: true
                    Layout.fillWidth: true
                    text: page.v.invisible || ""
                    contentItem: Label {
                        text: parent.text
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: Theme.colors.primary
                    }
                    onClicked: areaModel.openSettings()
                }
                ColumnLayout {
                    objectName: "area-empty"
                    visible: (page.v.empty || "").length > 0
                    Layout.fillWidth: true
                    Layout.topMargin: 32
                    spacing: 8
                    Icon {
                        Layout.alignment: Qt.AlignHCenter
                        name: "sensors"
                        font.pixelSize: 48
                        color: Theme.colors.onSurfaceVariant
                        Accessible.ignored: true
                    }
                    Label {
                        objectName: "area-empty-text"
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        text: page.v.empty || ""
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: Theme.colors.onSurfaceVariant
                    }
                }
                Repeater {
                    id: cards
                    objectName: "area-cards"
                    model: areaModel.posts
                    AreaCard {
                        Layout.fillWidth: true
                        page: areaModel
                        postId: model.postId
                    }
                }
                Label {
                    objectName: "area-audience"
                    visible: (page.v.audience || "").length > 0
                    Layout.fillWidth: true
                    text: page.v.audience || ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    color: Theme.colors.onSurfaceVariant
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Label {
                    objectName: "area-error"
                    visible: (page.v.error || "").length > 0
                    Layout.fillWidth: true
                    text: page.v.error || ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.colors.error
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: text
                }
            }
        }

        Button {
            objectName: "area-reach"
            visible: page.v.reachButton === true
            enabled: page.v.reachEnabled === true
            flat: true
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: Math.min(page.width - 24, 900)
            text: page.v.reachLabel || ""
            ToolTip.visible: hovered
            ToolTip.text: page.v.reachLabel || ""
            contentItem: Label {
                text: parent.text
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                color: Theme.colors.primary
            }
            onClicked: areaModel.startOptions()
        }

        RowLayout {
            visible: page.v.composer === true
            Layout.fillWidth: true
            Layout.maximumWidth: 900
            Layout.alignment: Qt.AlignHCenter
            Layout.margins: 8
            spacing: 4
            MessageComposer {
                id: composer
                objectName: "area-composer"
                Layout.fillWidth: true
                hasExpress: true
                hasAttach: false
                hasRecord: false
                isSending: page.v.sending === true
                inputEnabled: page.v.composerEnabled === true
                compact: page.v.compact === true
                maximumHeight: composerRules.maximumHeight(page.Window.height, page.v.compact === true)
                onTextChanged: areaModel.draft = text
                onSend: areaModel.startSend()
                onExpress: areaModel.startExpress()
            }
            ToolButton {
                objectName: "area-publish-options"
                Layout.preferredWidth: 48
                Layout.preferredHeight: 48
                enabled: page.v.optionsEnabled === true
                contentItem: Icon { name: "settings" }
                ToolTip.visible: hovered
                ToolTip.text: page.v.optionsTooltip || ""
                Accessible.name: page.v.optionsTooltip || ""
                onClicked: areaModel.startOptions()
            }
        }
    }
}
