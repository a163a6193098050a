import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The message-with-position composer. SOS form: full screen, the recipients with Change, the
// message, the position, learn more, and the large send button that counts down five seconds.
// Meeting-point form: an ordinary dialog whose button sends at once. Every rule is the model's.
Popup {
    id: dialog
    objectName: model && model.sosForm ? "sosComposer" : "meetingPointDialog"
    property var model
    readonly property bool sos: model ? model.sosForm : false
    parent: Overlay.overlay
    x: sos ? 0 : (parent.width - width) / 2
    y: sos ? 0 : Math.max(0, (parent.height - height) / 2)
    width: sos ? parent.width : Math.min(parent.width - 32, 560)
    height: sos ? parent.height : Math.min(implicitHeight, parent.height - 32)
    modal: true
    Overlay.modal: ModalScrim {}
    font.capitalization: Font.MixedCase
    padding: 0
    focus: true
    closePolicy: sos ? Popup.CloseOnEscape : (Popup.CloseOnEscape | Popup.CloseOnPressOutside)
    enter: null
    exit: null
    // Later, when the dialog may have closed again and its model gone with it.
    onOpened: Qt.callLater(function () { if (dialog.opened && dialog.model) dialog.model.shown() })
    onClosed: if (dialog.model) dialog.model.cancel()

    Binding { target: dialog.model; property: "windowShown"; value: contentRoot.Window.window !== null
              && contentRoot.Window.visibility !== Window.Hidden && contentRoot.Window.visibility !== Window.Minimized }
    Binding { target: dialog.model; property: "windowActive"; value: Qt.application.state === Qt.ApplicationActive }
    Connections {
        target: dialog.model
        function onCloseRequested() { dialog.close() }
    }

    function measureButtons() {
        if (!dialog.model)
            return
        dialog.model.measure(dialog.height, Math.max(sendMetrics.height, countdownMetrics.height),
                             cancelMetrics.height, Theme.textScale)
    }
    onHeightChanged: measureButtons()
    Component.onCompleted: measureButtons()
    Connections { target: Theme; function onTextScaleChanged() { dialog.measureButtons() } }

    // The labels as the buttons lay them out, for the placement.
    Label {
        id: sendMetrics
        visible: false
        width: Math.max(0, dialog.width - 80)
        wrapMode: Text.Wrap
        font.pixelSize: Math.round(14 * Theme.textScale)
        font.weight: Font.Bold
        text: Localization.texts.sosSend
    }
    Label {
        id: countdownMetrics
        visible: false
        width: sendMetrics.width
        wrapMode: Text.Wrap
        font: sendMetrics.font
        text: dialog.model ? dialog.model.countdownSample : ""
    }
    Label {
        id: cancelMetrics
        visible: false
        width: sendMetrics.width
        wrapMode: Text.Wrap
        font: sendMetrics.font
        text: Localization.texts.cancel
    }

    background: Rectangle { color: Theme.colors.surface; radius: dialog.sos ? 0 : 12 }

    contentItem: ColumnLayout {
        id: contentRoot
        spacing: 0
        // The overlay is outside the mirrored screens: the dialog mirrors itself.
        LayoutMirroring.enabled: Localization.rightToLeft
        LayoutMirroring.childrenInherit: true

        // The app bar, left out in the compact layout.
        Rectangle {
            objectName: "sosComposerAppBar"
            Layout.fillWidth: true
            visible: dialog.sos && !(dialog.model && dialog.model.compact)
            implicitHeight: 56
            color: Theme.colors.surface
            Label {
                anchors.centerIn: parent
                text: "SOS"
                font.pixelSize: Math.round(22 * Theme.textScale)
                font.weight: Font.DemiBold
                color: Theme.textColor
            }
        }
        Label {
            Layout.fillWidth: true
            Layout.margins: 16
            visible: !dialog.sos
            text: Localization.texts.groupMeetingPoint
            font.pixelSize: Math.round(22 * Theme.textScale)
            color: Theme.textColor
        }

        Flickable {
            id: scroller
            objectName: "locationDialogScroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            // The body and its margins above and below, as it scrolls.
            implicitHeight: body.implicitHeight + 32
            contentWidth: width
            contentHeight: body.implicitHeight + 32
            clip: true
            boundsBehavior: Flickable.StopAtBounds

            ColumnLayout {
                id: body
                width: Math.min(scroller.width - 32, 560)
                x: (scroller.width - width) / 2
                y: 16
                spacing: 12

                Loader {
                    Layout.fillWidth: true
                    active: dialog.sos && dialog.model && dialog.model.buttonsAbove
                    visible: active
                    sourceComponent: buttonsComponent
                }

                // Recipients.
                GridLayout {
                    Layout.fillWidth: true
                    visible: dialog.sos
                    columns: (dialog.model && dialog.model.compact) || 14 * Theme.textScale > 21 ? 1 : 2
                    Label {
                        objectName: "sosRecipientSummary"
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignLeft
                        text: dialog.model ? dialog.model.recipientLabel : ""
                        maximumLineCount: 3
                        elide: Text.ElideRight
                        wrapMode: Text.Wrap
                        color: Theme.textColor
                    }
                    Button {
                        objectName: "sosChangeRecipients"
                        visible: dialog.model && dialog.model.canChooseRecipients
                        flat: true
                        text: Localization.texts.modifyAudience
                        ToolTip.visible: hovered || visualFocus
                        ToolTip.text: Localization.texts.sosRecipients
                        onClicked: dialog.model.chooseRecipients()
                    }
                }
                Label {
                    Layout.fillWidth: true
                    visible: !dialog.sos
                    text: dialog.model ? dialog.model.recipientLine : ""
                    horizontalAlignment: Text.AlignLeft
                    wrapMode: Text.Wrap
                    color: Theme.textColor
                }
                Label {
                    Layout.fillWidth: true
                    text: dialog.sos ? Localization.texts.sosNoEmergencyCall : Localization.texts.locationNotice
                    wrapMode: Text.Wrap
                    color: Theme.textColor
                }
                Label {
                    Layout.fillWidth: true
                    visible: dialog.model && dialog.model.publicSos
                    text: Localization.texts.bitchatSosPublicNotice
                    wrapMode: Text.Wrap
                    color: Theme.textColor
                }

                AppTextArea {
                    id: messageField
                    objectName: "locationMessageField"
                    horizontalAlignment: Text.AlignLeft
                    Layout.fillWidth: true
                    placeholderText: dialog.sos ? Localization.texts.sosMessage : Localization.texts.groupMeetingPoint
                    wrapMode: TextEdit.Wrap
                    text: dialog.model ? dialog.model.messageText : ""
                    onTextChanged: {
                        if (dialog.model && text !== dialog.model.messageText)
                            dialog.model.messageText = text
                        if (dialog.model && length > dialog.model.maximumLength)
                            remove(dialog.model.maximumLength, length)
                    }
                    onPressed: if (dialog.model) dialog.model.fieldTapped()
                    Keys.onPressed: function (event) { if (dialog.model) dialog.model.fieldTapped() }
                    // Tab moves on, as in every other field, instead of typing a tab.
                    Keys.onTabPressed: function (event) {
                        nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
                        event.accepted = true
                    }
                    Keys.onBacktabPressed: function (event) {
                        nextItemInFocusChain(false).forceActiveFocus(Qt.BacktabFocusReason)
                        event.accepted = true
                    }
                    Accessible.name: placeholderText
                }

                // Position.
                Button {
                    objectName: "locationEnter"
                    flat: true
                    enabled: dialog.model && dialog.model.canEnterCoordinates
                    text: Localization.texts.locationEnter
                    contentItem: IconTextContent { iconName: "edit" }
                    onClicked: dialog.model.enterCoordinates()
                }
                RowLayout {
                    Layout.fillWidth: true
                    visible: dialog.model && dialog.model.typingCoordinates
                    // Coordinates are written left to right in every language.
                    LayoutMirroring.enabled: false
                    LayoutMirroring.childrenInherit: true
                    spacing: 8
                    TextField {
                        objectName: "locationLatitude"
                        Layout.fillWidth: true
                        placeholderText: Localization.texts.locationLatitude
                        enabled: dialog.model && !dialog.model.counting
                        inputMethodHints: Qt.ImhFormattedNumbersOnly
                        horizontalAlignment: TextInput.AlignLeft
                        text: dialog.model ? dialog.model.latitude : ""
                        onTextEdited: dialog.model.latitude = text
                        Accessible.name: placeholderText
                    }
                    TextField {
                        objectName: "locationLongitude"
                        Layout.fillWidth: true
                        placeholderText: Localization.texts.locationLongitude
                        enabled: dialog.model && !dialog.model.counting
                        inputMethodHints: Qt.ImhFormattedNumbersOnly
                        horizontalAlignment: TextInput.AlignLeft
                        text: dialog.model ? dialog.model.longitude : ""
                        onTextEdited: dialog.model.longitude = text
                        Accessible.name: placeholderText
                    }
                }
                Label {
                    objectName: "locationInvalid"
                    Layout.fillWidth: true
                    visible: dialog.model && dialog.model.coordinatesInvalid
                    text: Localization.texts.locationInvalid
                    wrapMode: Text.Wrap
                    color: Theme.colors.error
                }
                // The preview: the uncertainty line and the coordinates, without actions.
                LocationPointCard {
                    objectName: "locationPreview"
                    Layout.fillWidth: true
                    visible: dialog.model && dialog.model.hasPosition
                    actions: false
                    textColor: Theme.textColor
                    location: ({ lines: dialog.model && dialog.model.hasPosition
                                        ? [Localization.texts.locationUncertainty, dialog.model.positionCoordinates]
                                        : [] })
                    // Coordinates read left to right in every language.
                    LayoutMirroring.enabled: false
                }
                Button {
                    objectName: "locationRemove"
                    flat: true
                    visible: dialog.model && dialog.model.typingCoordinates
                    text: Localization.texts.locationRemove
                    contentItem: IconTextContent { iconName: "close" }
                    onClicked: dialog.model.removePosition()
                }

                // Learn more.
                Button {
                    id: learnMoreToggle
                    objectName: "sosLearnMore"
                    property bool expanded: false
                    visible: dialog.sos
                    flat: true
                    text: Localization.texts.learnMore
                    contentItem: IconTextContent { iconName: control.expanded ? "expand_more" : "arrow_right" }
                    onClicked: {
                        expanded = !expanded
                        if (expanded)
                            dialog.model.learnMoreExpanded()
                    }
                }
                Label {
                    Layout.fillWidth: true
                    visible: dialog.sos && learnMoreToggle.expanded
                    text: (dialog.model && dialog.model.publicSos ? Localization.texts.sosPublicNotice
                                                                   : Localization.texts.sosPrivateNotice)
                          + "\n\n" + Localization.texts.sosNoRescue
                    wrapMode: Text.Wrap
                    color: Theme.textColor
                }

                // The meeting-point form's actions.
                RowLayout {
                    Layout.alignment: Qt.AlignRight
                    visible: !dialog.sos
                    Button {
                        objectName: "locationCancel"
                        flat: true
                        text: Localization.texts.cancel
                        onClicked: dialog.model.cancel()
                    }
                    FilledButton {
                        objectName: "locationSend"
                        enabled: dialog.model && dialog.model.sendEnabled
                        text: Localization.texts.sendMessageAction
                        onClicked: dialog.model.pressSend()
                    }
                }
            }
        }

        Loader {
            Layout.fillWidth: true
            Layout.margins: 16
            active: dialog.sos && !(dialog.model && dialog.model.buttonsAbove)
            visible: active
            sourceComponent: buttonsComponent
        }
    }

    Component {
        id: buttonsComponent
        ColumnLayout {
            spacing: 8
            Button {
                objectName: "sosSendButton"
                Layout.fillWidth: true
                Layout.minimumHeight: 56
                enabled: dialog.model && dialog.model.sendEnabled
                text: dialog.model ? dialog.model.sendLabel : ""
                font.pixelSize: Math.round(16 * Theme.textScale)
                font.weight: Font.Bold
                Accessible.name: text
                onClicked: dialog.model.pressSend()
                contentItem: Label {
                    text: parent.text
                    font: parent.font
                    color: Theme.palette.onEmergency
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    wrapMode: Text.Wrap
                    Accessible.role: Accessible.StaticText
                }
                background: Rectangle {
                    radius: Theme.buttonRadius
                    color: Theme.palette.emergency
                    // While counting the button keeps its colours.
                    opacity: dialog.model && (dialog.model.sendEnabled || dialog.model.counting) ? 1.0 : 0.38
                }
            }
            Button {
                objectName: "sosCancelButton"
                Layout.fillWidth: true
                Layout.minimumHeight: 48
                flat: true
                text: Localization.texts.cancel
                onClicked: dialog.model.cancel()
            }
        }
    }
}
