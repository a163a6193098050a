import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// One contact's moments, page by page, each with its menu. Every decision is the page model's.
SocialProfileScaffold {
    id: page
    objectName: "contactMomentsPage"
    property var model
    property var result
    frameTitle: model ? model.title : ""
    onBack: close()

    function close() {
        if (StackView.view && StackView.view.currentItem === page)
            StackView.view.pop()
    }

    readonly property bool routeCurrent: StackView.status === StackView.Active || StackView.status === StackView.Activating
    onRouteCurrentChanged: if (model) model.setRouteCurrent(routeCurrent)
    Component.onDestruction: if (model) model.closePage()

    function labelOf(action) {
        switch (action) {
        case "delete": return Localization.texts["delete"]
        case "hide": return Localization.texts.momentHide
        case "report": return Localization.texts.communityReport
        case "block": return Localization.texts.block_user
        }
        return ""
    }

    ColumnLayout {
        visible: page.model && page.model.shown
        Layout.fillWidth: true
        spacing: 12
        NicknameText {
            objectName: "moments-contact-name"
            Layout.fillWidth: true
            nickname: page.model ? page.model.displayName : ""
            // A name starts where the row does, whatever its own direction.
            horizontalAlignment: Localization.rightToLeft ? Text.AlignRight : Text.AlignLeft
            font.pixelSize: 20
            font.weight: Font.Medium
        }
        Label {
            text: Localization.texts.momentLifetimeNotice
            color: Theme.colors.onSurfaceVariant
        }
        BusyIndicator {
            visible: page.model && page.model.loading
            running: visible
            Layout.alignment: Qt.AlignHCenter
        }
        Label {
            objectName: "moments-none"
            visible: page.model && page.model.emptyShown
            text: Localization.texts.momentsEmpty
        }
        Repeater {
            model: page.model ? page.model.moments : []
            delegate: Pane {
                id: row
                objectName: modelData.key
                readonly property string rowId: modelData.id
                Layout.fillWidth: true
                padding: 12
                background: Rectangle {
                    radius: 12
                    color: Theme.colors.surfaceContainerLow
                }
                ColumnLayout {
                    width: parent.width
                    spacing: 6
                    RowLayout {
                        Layout.fillWidth: true
                        NicknameText {
                            Layout.fillWidth: true
                            nickname: modelData.author
                            // A name starts where the row does, whatever its own direction.
                            horizontalAlignment: Localization.rightToLeft ? Text.AlignRight : Text.AlignLeft
                            font.weight: Font.Medium
                            elide: Text.ElideRight
                        }
                        ToolButton {
                            id: menuButton
                            objectName: "moment-menu:" + modelData.id
                            contentItem: Icon { name: "more_vert" }
                            enabled: modelData.menuEnabled
                            ToolTip.text: Localization.texts.messageActions
                            ToolTip.visible: hovered
                            Accessible.name: Localization.texts.messageActions
                            onClicked: {
                                page.model.openMenu(modelData.id)
                                menu.entries = page.model.menuOf(modelData.id)
                                menu.generation = page.model.generation
                                menu.openFrom(menuButton, menuButton.height)
                            }
                            AppMenu {
                                id: menu
                                objectName: "moment-menu-list"
                                property var entries: []
                                property int generation: 0
                                property bool chosen: false
                                onAboutToShow: chosen = false
                                onClosed: if (!chosen) page.model.cancelMenu()
                                Repeater {
                                    model: menu.entries
                                    delegate: MenuItem {
                                        objectName: "moment-action-" + modelData
                                        text: page.labelOf(modelData)
                                        onTriggered: {
                                            menu.chosen = true
                                            page.model.choose(row.rowId, modelData, menu.generation)
                                        }
                                    }
                                }
                            }
                        }
                    }
                    Label {
                        objectName: "moment-text:" + modelData.id
                        Layout.fillWidth: true
                        text: modelData.text
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        // The paragraph direction follows the text, not the locale.
                        readonly property bool rightToLeft: modelData.rightToLeft
                        LayoutMirroring.enabled: false
                        horizontalAlignment: rightToLeft ? Text.AlignRight : Text.AlignLeft
                    }
                }
            }
        }
        RowLayout {
            Button {
                objectName: "moments-previous"
                visible: page.model && page.model.hasPrevious
                enabled: page.model && page.model.pagingEnabled
                text: page.model ? page.model.previousText : ""
                onClicked: page.model.previousPage()
            }
            Button {
                objectName: "moments-next"
                visible: page.model && page.model.hasNext
                enabled: page.model && page.model.pagingEnabled
                text: page.model ? page.model.nextText : ""
                onClicked: page.model.nextPage()
            }
        }
        Label {
            visible: page.model && page.model.readingFailed
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            text: Localization.texts.storageUnavailableBody
            color: Theme.colors.error
        }
        Button {
            objectName: "moments-refresh"
            visible: page.model && page.model.readingFailed
            enabled: page.model && page.model.refreshEnabled
            text: Localization.texts.retryAction
            onClicked: page.model.refresh()
        }
    }
    Label {
        objectName: "moments-mode-notice"
        visible: page.model && page.model.modeNotice.length > 0
        Layout.fillWidth: true
        wrapMode: Text.WordWrap
        text: page.model ? page.model.modeNotice : ""
        color: Theme.colors.onSurfaceVariant
    }
    Label {
        objectName: "moments-error"
        visible: page.model && page.model.errorText.length > 0
        Layout.fillWidth: true
        wrapMode: Text.WordWrap
        text: page.model ? page.model.errorText : ""
        color: Theme.colors.error
    }
    Button {
        objectName: "moments-recover"
        visible: page.model && page.model.recoverShown
        enabled: page.model && page.model.recoverEnabled
        text: Localization.texts.retryAction
        onClicked: page.model.recover(page.model.generation)
    }
}
