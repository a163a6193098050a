import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The quick-message picker: the twelve phrases in a grid, then the chosen phrase with Cancel and
// Send. Its model decides the columns, the public confirmation and the undo window; the dialog's
// `result` is the chosen code once it closes (0: none). A tap outside closes it without a phrase.
AppDialog {
    id: dialog
    // Drawn here: the style's elevated surface does not render offscreen.
    objectName: "expressPicker"
    property alias publicArea: model.publicArea
    property alias recipient: model.recipient
    property alias model: model

    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 32 : 600, 600)
    height: Math.min(implicitHeight, parent ? parent.height - 32 : implicitHeight)
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    padding: 16
    topPadding: 8
    onClosed: model.dispose()

    ExpressPickerModel {
        id: model
        objectName: "expressPickerModel"
        onFinished: function (code) {
            dialog.result = code
            dialog.close()
        }
        onConfirmationRequested: function (phrase) {
            confirmation.phrase = phrase
            confirmation.answer = false
            confirmation.open()
        }
    }

    Binding {
        target: model
        property: "availableWidth"
        value: scroll.width
    }

    Component.onCompleted: model.setLayoutItems(scroll, confirmationColumn)

    contentItem: ColumnLayout {
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            visible: !model.hasChoice
            Label {
                objectName: "express-title"
                Layout.fillWidth: true
                text: Localization.texts.expressTitle
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: Math.round(22 * Theme.textScale)
                color: Theme.textColor
                Accessible.role: Accessible.Heading
            }
            ToolButton {
                objectName: "express-close"
                implicitWidth: 48
                implicitHeight: 48
                contentItem: Icon { name: "close" }
                ToolTip.visible: hovered
                ToolTip.text: Localization.texts.close
                Accessible.name: Localization.texts.close
                onClicked: dialog.close()
            }
        }

        RowLayout {
            Layout.fillWidth: true
            visible: model.hasChoice
            Button {
                objectName: "express-cancel"
                flat: true
                text: Localization.texts.cancel
                font.pixelSize: Math.round(16 * Theme.textScale)
                font.weight: Font.DemiBold
                implicitHeight: Math.max(48, implicitContentHeight + topPadding + bottomPadding)
                onClicked: model.cancel()
            }
            Item {
                Layout.fillWidth: true
            }
        }

        Flickable {
            id: scroll
            objectName: "express-scroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredHeight: contentHeight
            implicitHeight: contentHeight
            contentWidth: width
            contentHeight: model.hasChoice ? confirmationColumn.implicitHeight : grid.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}

            ColumnLayout {
                id: grid
                objectName: "express-grid"
                width: scroll.width
                visible: !model.hasChoice
                spacing: 8

                Label {
                    objectName: "express-recipient"
                    Layout.fillWidth: true
                    visible: model.recipientLine.length > 0
                    text: model.recipientLine
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.textColor
                }
                Label {
                    objectName: "express-hint"
                    Layout.fillWidth: true
                    text: Localization.texts.expressHint
                    wrapMode: Text.Wrap
                    color: Theme.textColor
                }
                Grid {
                    objectName: "express-buttons"
                    Layout.fillWidth: true
                    columns: model.columns
                    rowSpacing: 8
                    columnSpacing: 8

                    Repeater {
                        model: dialog.model.codes
                        delegate: Button {
                            required property int index
                            required property var modelData
                            objectName: "express-" + modelData
                            width: dialog.model.buttonWidth
                            implicitHeight: Math.max(48, implicitContentHeight + topPadding + bottomPadding)
                            leftPadding: 16
                            rightPadding: 16
                            flat: true
                            text: dialog.model.phrases[index]
                            font.pixelSize: Math.round(16 * Theme.textScale)
                            font.weight: Font.DemiBold
                            background: Rectangle {
                                radius: 20
                                color: "transparent"
                                border.width: 1
                                border.color: Theme.colors.outline
                            }
                            contentItem: Label {
                                text: parent.text
                                font: parent.font
                                wrapMode: Text.Wrap
                                horizontalAlignment: Text.AlignHCenter
                                verticalAlignment: Text.AlignVCenter
                                color: Theme.colors.primary
                            }
                            onClicked: dialog.model.choose(modelData)
                        }
                    }
                }
            }

            ColumnLayout {
                id: confirmationColumn
                objectName: "express-confirmation"
                width: scroll.width
                visible: model.hasChoice
                spacing: 16

                Label {
                    objectName: "express-status"
                    Layout.fillWidth: true
                    text: model.statusText + "\n" + model.chosenText
                    wrapMode: Text.Wrap
                    font.pixelSize: Math.round(16 * Theme.textScale)
                    font.weight: Font.Medium
                    color: Theme.textColor
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                FilledButton {
                    objectName: "express-send"
                    Layout.fillWidth: true
                    text: Localization.texts.expressSend
                    onClicked: model.send()
                }
            }
        }
    }

    // The public area's question: who can read the phrase.
    AppDialog {
        id: confirmation
        objectName: "express-public-confirmation"
        property string phrase
        property bool answer: false
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(parent ? parent.width - 48 : 400, 560)
        modal: true
        title: Localization.texts.areaTitle
        onClosed: model.answerConfirmation(answer)

        contentItem: Flickable {
            id: confirmationScroll
            // Delayed, as in AlertDialogBox: the dialog's size and the text's height feed each other.
            Binding {
                target: confirmationScroll
                property: "implicitHeight"
                value: Math.min(body.implicitHeight, confirmation.parent ? confirmation.parent.height * 0.6 : 400)
                delayed: true
            }
            contentWidth: width
            contentHeight: body.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            Label {
                id: body
                objectName: "express-public-text"
                width: confirmation.availableWidth
                text: confirmation.phrase + "\n\n" + Localization.texts.areaIntro
                wrapMode: Text.Wrap
                color: Theme.textColor
            }
        }

        footer: DialogButtonBox {
            Button {
                objectName: "express-public-cancel"
                flat: true
                text: Localization.texts.cancel
                onClicked: {
                    confirmation.answer = false
                    confirmation.close()
                }
            }
            Button {
                objectName: "express-public-send"
                flat: true
                text: Localization.texts.expressSend
                onClicked: {
                    confirmation.answer = true
                    confirmation.close()
                }
            }
        }
    }
}
