import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// Adding a contact in person: the hint, the added contacts, the code cards, and the search with
// its candidates, the waiting ring or the stopped text. Every decision is the page model's.
Page {
    id: page
    objectName: "inPersonAdd"
    Accessible.name: Localization.texts.inPersonAddTitle
    property alias model: addModel
    property var result
    signal closeRequested()

    InPersonAddPageModel {
        id: addModel
        objectName: "inPersonAddModel"
        topPage: page.StackView.view ? page.StackView.index === page.StackView.view.depth - 1 : true
        onCloseRequested: {
            page.closeRequested()
            if (page.StackView.view)
                page.StackView.view.popPage()
        }
    }

    Component.onCompleted: {
        addModel.begin()
        // After the first frame.
        Qt.callLater(addModel.open)
    }
    Component.onDestruction: addModel.close()
    StackView.onRemoved: addModel.close()

    background: Rectangle { color: Theme.background }

    header: ToolBar {
        Material.background: Theme.colors.surface
        Material.foreground: Theme.textColor
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 8
            anchors.rightMargin: 8
            ToolButton {
                objectName: "in-person-back"
                contentItem: Icon { name: "arrow_back"; directional: true }
                Accessible.name: Localization.texts.close
                onClicked: addModel.closeRequested()
            }
            Label {
                objectName: "in-person-title"
                Layout.fillWidth: true
                text: Localization.texts.inPersonAddTitle
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: 20
                color: Theme.textColor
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
            width: Math.min(scroll.width - 32, 720)
            x: (scroll.width - width) / 2
            y: 16
            spacing: 16

            Icon {
                Layout.alignment: Qt.AlignHCenter
                name: "people"
                font.pixelSize: 56
                color: Theme.colors.primary
            }
            Label {
                objectName: "in-person-hint"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: Localization.texts.inPersonAddHint
                wrapMode: Text.Wrap
                color: Theme.textColor
            }

            Repeater {
                model: addModel.added
                delegate: Rectangle {
                    required property var modelData
                    objectName: "added-" + modelData.id
                    Layout.fillWidth: true
                    implicitHeight: addedColumn.implicitHeight + 32
                    radius: 12
                    color: Theme.colors.surfaceContainerLow
                    ColumnLayout {
                        id: addedColumn
                        anchors.fill: parent
                        anchors.margins: 16
                        spacing: 8
                        Icon {
                            Layout.alignment: Qt.AlignHCenter
                            name: "check"
                            font.pixelSize: 28
                            color: Theme.colors.primary
                        }
                        Label {
                            objectName: "added-heading"
                            Layout.alignment: Qt.AlignHCenter
                            text: Localization.texts.inPersonAdded
                            font.pixelSize: Math.round(22 * Theme.textScale)
                            color: Theme.textColor
                        }
                        NicknameText {
                            Layout.fillWidth: true
                            nickname: modelData.nickname
                            textFormat: Text.PlainText
                            horizontalAlignment: Text.AlignHCenter
                            color: Theme.textColor
                        }
                        FilledButton {
                            objectName: "added-chat"
                            Layout.alignment: Qt.AlignHCenter
                            enabled: modelData.chatEnabled
                            text: Localization.texts.chat
                            onClicked: addModel.openChat(modelData.id)
                        }
                    }
                }
            }

            Repeater {
                model: addModel.requests
                delegate: PairingCard {
                    required property var modelData
                    objectName: "code-card-" + modelData.index
                    Layout.fillWidth: true
                    request: modelData
                }
            }

            Label {
                objectName: "in-person-unavailable"
                visible: addModel.unavailable
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: Localization.texts.inPersonUnavailable
                wrapMode: Text.Wrap
                color: Theme.colors.error
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }

            ColumnLayout {
                objectName: "in-person-progress"
                visible: addModel.progress
                Layout.fillWidth: true
                BusyIndicator {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.preferredWidth: 28
                    Layout.preferredHeight: 28
                    running: parent.visible
                }
                Label {
                    objectName: "in-person-waiting"
                    visible: addModel.waiting
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: Localization.texts.pairingWaiting
                    color: Theme.colors.onSurfaceVariant
                }
            }

            ColumnLayout {
                objectName: "in-person-search"
                visible: addModel.searching
                Layout.fillWidth: true
                spacing: 8
                Repeater {
                    model: addModel.candidatesShown ? addModel.candidates : []
                    delegate: ItemDelegate {
                        required property var modelData
                        objectName: "candidate-" + modelData.id
                        focusPolicy: Qt.StrongFocus
                        Accessible.name: modelData.known ? modelData.name : Localization.texts.inPersonDevice
                        Layout.fillWidth: true
                        onClicked: addModel.choose(modelData.id)
                        contentItem: RowLayout {
                            spacing: 12
                            Rectangle {
                                Layout.preferredWidth: 40
                                Layout.preferredHeight: 40
                                radius: 20
                                color: Theme.colors.secondaryContainer
                                Label {
                                    anchors.centerIn: parent
                                    text: modelData.known && modelData.name.length > 0
                                          ? modelData.name.charAt(0).toUpperCase() : "?"
                                    textFormat: Text.PlainText
                                }
                            }
                            NicknameText {
                                Layout.fillWidth: true
                                nickname: modelData.known ? modelData.name : Localization.texts.inPersonDevice
                                // A name starts where the row does, whatever its own direction.
                                horizontalAlignment: Localization.rightToLeft ? Text.AlignRight : Text.AlignLeft
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                color: Theme.textColor
                            }
                            Icon {
                                name: "chevron_right"; directional: true
                                color: Theme.colors.onSurfaceVariant
                            }
                        }
                    }
                }
                Label {
                    objectName: "in-person-no-devices"
                    visible: addModel.noDevices
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: Localization.texts.inPersonNoDevices
                    wrapMode: Text.Wrap
                    color: Theme.colors.onSurfaceVariant
                }
                Button {
                    objectName: "connection-options"
                    Layout.alignment: Qt.AlignHCenter
                    flat: true
                    text: Localization.texts.connectionOptions
                    contentItem: IconTextContent { iconName: "sensors" }
                    background: Rectangle {
                        implicitHeight: 40
                        radius: Theme.buttonRadius
                        color: "transparent"
                        border.color: Theme.colors.outline
                    }
                    onClicked: addModel.openConnectionOptions(page)
                }
            }

            ColumnLayout {
                objectName: "in-person-stopped"
                visible: addModel.stopped
                Layout.fillWidth: true
                spacing: 8
                Label {
                    objectName: "in-person-stopped-text"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: Localization.texts.inPersonSearchStopped
                    wrapMode: Text.Wrap
                    color: Theme.textColor
                }
                FilledButton {
                    objectName: "in-person-retry"
                    Layout.alignment: Qt.AlignHCenter
                    text: Localization.texts.retryAction
                    onClicked: addModel.retry()
                }
            }
        }
    }
}
