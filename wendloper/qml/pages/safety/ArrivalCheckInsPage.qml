import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The own trip, its deliveries and the check-ins others entrusted to this device. Everything it
// shows and enables comes from the page model's view.
Page {
    id: page
    objectName: "arrivalCheckInsPage"
    property alias model: pageModel
    property var result
    readonly property var view: pageModel.view
    title: Localization.texts.arrivalTitle

    ArrivalCheckInsPageModel {
        id: pageModel
        objectName: "arrivalCheckInsModel"
        active: Qt.application.state === Qt.ApplicationActive
    }
    Component.onCompleted: pageModel.begin()

    background: Rectangle { color: Theme.background }

    // A question before an action; `onYes` runs on Confirm.
    function ask(message, onYes) {
        confirmDialog.message = message
        confirmDialog.onYes = onYes
        confirmDialog.open()
    }

    header: ToolBar {
        Material.background: Theme.colors.surface
        Material.foreground: Theme.textColor
        implicitHeight: Math.max(56 * Theme.textScale, titleLabel.implicitHeight + 8)
        RowLayout {
            anchors.fill: parent
            ToolButton {
                objectName: "arrivalBack"
                contentItem: Icon { name: "arrow_back"; directional: true }
                Accessible.name: Localization.texts.close
                onClicked: page.StackView.view ? page.StackView.view.pop() : undefined
            }
            Label {
                id: titleLabel
                Layout.fillWidth: true
                text: page.title
                font.pixelSize: Math.round(20 * Theme.textScale)
                maximumLineCount: 2
                wrapMode: Text.Wrap
                elide: Text.ElideRight
            }
        }
    }

    component Card: Pane {
        Layout.fillWidth: true
        padding: 16
        Material.elevation: 1
        background: Rectangle {
            radius: 12
            color: Theme.colors.surfaceContainerLow || Theme.colors.surface
        }
    }

    component ReceivedSection: ColumnLayout {
        spacing: 8
        Label {
            objectName: "arrivalWatchingHeading"
            Layout.fillWidth: true
            text: Localization.texts.arrivalWatching
            font.pixelSize: Math.round(18 * Theme.textScale)
            font.bold: true
            Accessible.role: Accessible.Heading
            wrapMode: Text.Wrap
        }
        Repeater {
            model: page.view.received || []
            delegate: Pane {
                id: receivedCard
                required property var modelData
                objectName: "arrivalReceived-" + modelData.id
                property bool alert: modelData.alert
                Layout.fillWidth: true
                padding: 16
                background: Rectangle {
                    radius: 12
                    color: receivedCard.alert ? (Theme.colors.errorContainer || Theme.colors.error)
                                              : (Theme.colors.surfaceContainerLow || Theme.colors.surface)
                }
                ColumnLayout {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    spacing: 4
                    RowLayout {
                        Layout.fillWidth: true
                        Label {
                            objectName: "arrivalReceivedName"
                            Layout.fillWidth: true
                            text: receivedCard.modelData.name
                            textFormat: Text.PlainText
                            horizontalAlignment: Text.AlignLeft
                            font.bold: true
                            elide: Text.ElideRight
                        }
                        ToolButton {
                            objectName: "arrivalReceivedRemove"
                            contentItem: Icon { name: "close" }
                            ToolTip.visible: hovered || visualFocus
                            ToolTip.text: Localization.texts["delete"]
                            Accessible.name: Localization.texts["delete"]
                            onClicked: page.ask(Localization.texts.arrivalClearWarning,
                                                function() { pageModel.removeReceived(receivedCard.modelData.id) })
                        }
                    }
                    Label {
                        Layout.fillWidth: true
                        visible: text.length > 0
                        text: receivedCard.modelData.group
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                    }
                    Label {
                        objectName: "arrivalReceivedStatus"
                        Layout.fillWidth: true
                        text: receivedCard.modelData.status
                        textFormat: Text.PlainText
                        font.pixelSize: Math.round(16 * Theme.textScale)
                        wrapMode: Text.Wrap
                    }
                    TextEdit {
                        Layout.fillWidth: true
                        visible: text.length > 0
                        text: receivedCard.modelData.note
                        textFormat: TextEdit.PlainText
                        horizontalAlignment: TextEdit.AlignLeft
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                        color: Theme.textColor
                    }
                    Label {
                        objectName: "arrivalReceivedLastMessage"
                        Layout.fillWidth: true
                        visible: text.length > 0
                        text: receivedCard.modelData.lastMessage
                        textFormat: Text.PlainText
                        color: Theme.colors.onSurfaceVariant
                        wrapMode: Text.Wrap
                    }
                    Label {
                        objectName: "arrivalReceivedAdvice"
                        Layout.fillWidth: true
                        visible: text.length > 0
                        text: receivedCard.modelData.advice
                        wrapMode: Text.Wrap
                    }
                }
            }
        }
    }

    Flickable {
        id: scroller
        objectName: "arrivalScroller"
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(parent.width, 792)
        contentWidth: width
        contentHeight: column.implicitHeight + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: 16
            y: 16
            width: scroller.width - 32
            spacing: 12

            Card {
                objectName: "arrivalTrouble"
                visible: page.view.trouble === true
                ColumnLayout {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    Label {
                        Layout.fillWidth: true
                        text: Localization.texts.arrivalUnavailable
                        wrapMode: Text.Wrap
                    }
                    Button {
                        objectName: "arrivalTroubleRetry"
                        text: Localization.texts.retryAction
                        contentItem: IconTextContent { iconName: "refresh" }
                        onClicked: pageModel.retryRefresh()
                    }
                }
            }

            ReceivedSection {
                objectName: "arrivalReceivedFirst"
                Layout.fillWidth: true
                visible: page.view.receivedFirst === true && (page.view.received || []).length > 0
            }

            Card {
                id: tripCard
                objectName: "arrivalTripCard"
                visible: page.view.trip !== undefined
                readonly property var trip: page.view.trip || ({})
                ColumnLayout {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    spacing: 6
                    Label {
                        Layout.fillWidth: true
                        text: tripCard.trip.heading || ""
                        font.pixelSize: Math.round(18 * Theme.textScale)
                        font.bold: true
                        Accessible.role: Accessible.Heading
                    }
                    Label {
                        objectName: "arrivalExpected"
                        Layout.fillWidth: true
                        visible: text.length > 0
                        text: tripCard.trip.expected || ""
                        wrapMode: Text.Wrap
                    }
                    Label {
                        objectName: "arrivalTripStatus"
                        Layout.fillWidth: true
                        text: tripCard.trip.status || ""
                        font.pixelSize: Math.round(24 * Theme.textScale)
                        wrapMode: Text.Wrap
                    }
                    Label {
                        Layout.fillWidth: true
                        visible: text.length > 0
                        text: tripCard.trip.stepAlert || ""
                        wrapMode: Text.Wrap
                    }
                    TextEdit {
                        Layout.fillWidth: true
                        visible: text.length > 0
                        text: tripCard.trip.note || ""
                        // Under a mirrored layout the note starts where the card reads, whatever its script.
                        Binding on horizontalAlignment {
                            when: Localization.rightToLeft
                            value: TextEdit.AlignLeft
                        }
                        textFormat: TextEdit.PlainText
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                        color: Theme.textColor
                    }
                    Label {
                        objectName: "arrivalTripRecipients"
                        Layout.fillWidth: true
                        text: tripCard.trip.recipients || ""
                        // Names in their own direction, starting where the card reads.
                        Binding on horizontalAlignment {
                            when: Localization.rightToLeft
                            value: Text.AlignLeft
                        }
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: Theme.colors.onSurfaceVariant
                    }
                    Flow {
                        Layout.fillWidth: true
                        spacing: 8
                        visible: tripCard.trip.active === true
                        readonly property var trip: tripCard.trip
                        FilledButton {
                            objectName: "arrivalConfirm"
                            iconName: "check"
                            text: Localization.texts.arrivalConfirmAction
                            enabled: tripCard.trip.actionsEnabled === true
                            onClicked: pageModel.confirmArrival()
                        }
                        Button {
                            id: extendButton
                            objectName: "arrivalExtend"
                            text: Localization.texts.arrivalExtendAction
                            enabled: tripCard.trip.actionsEnabled === true
                            ToolTip.visible: hovered || visualFocus
                            ToolTip.text: Localization.texts.arrivalExtendAction
                            onClicked: extendMenu.openFrom(extendButton, extendButton.height)
                            AppMenu {
                                id: extendMenu
                                objectName: "arrivalExtendMenu"
                                Repeater {
                                    model: (page.view.trip || ({})).extensions || []
                                    delegate: MenuItem {
                                        required property var modelData
                                        objectName: "arrivalExtend-" + modelData.minutes
                                        text: modelData.label
                                        enabled: modelData.enabled
                                        onTriggered: pageModel.extend(modelData.minutes)
                                    }
                                }
                            }
                        }
                        Button {
                            objectName: "arrivalCancel"
                            flat: true
                            text: Localization.texts.arrivalCancelAction
                            enabled: tripCard.trip.actionsEnabled === true
                            onClicked: page.ask(Localization.texts.arrivalCancelWarning,
                                                function() { pageModel.cancelTrip() })
                        }
                    }
                }
            }

            Card {
                objectName: "arrivalIntro"
                visible: page.view.intro === true
                ColumnLayout {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    spacing: 8
                    Label {
                        Layout.fillWidth: true
                        text: Localization.texts.arrivalYourTrip
                        font.pixelSize: Math.round(18 * Theme.textScale)
                        font.bold: true
                        Accessible.role: Accessible.Heading
                    }
                    Repeater {
                        model: page.view.introSteps || []
                        delegate: RowLayout {
                            required property var modelData
                            Layout.fillWidth: true
                            spacing: 8
                            Icon {
                                Layout.alignment: Qt.AlignTop
                                name: parent.modelData.icon
                                size: 18
                                color: Theme.colors.primary
                            }
                            Label {
                                Layout.fillWidth: true
                                text: parent.modelData.text
                                horizontalAlignment: Text.AlignLeft
                                wrapMode: Text.Wrap
                            }
                        }
                    }
                    FilledButton {
                        objectName: "arrivalIntroCreate"
                        text: Localization.texts.arrivalCreate
                        enabled: page.view.introEnabled === true
                        onClicked: pageModel.create(page)
                    }
                }
            }

            Button {
                objectName: "arrivalCreateAfterTrip"
                visible: page.view.createAfterTrip === true
                text: "+ " + Localization.texts.arrivalCreate
                enabled: page.view.createEnabled === true
                onClicked: pageModel.create(page)
            }

            ColumnLayout {
                objectName: "arrivalSending"
                Layout.fillWidth: true
                visible: (page.view.deliveries || []).length > 0
                spacing: 8
                Label {
                    Layout.fillWidth: true
                    text: Localization.texts.arrivalSendingTitle
                    font.pixelSize: Math.round(18 * Theme.textScale)
                    font.bold: true
                    Accessible.role: Accessible.Heading
                }
                Repeater {
                    model: page.view.deliveries || []
                    delegate: Card {
                        id: deliveryCard
                        required property var modelData
                        objectName: "arrivalDelivery-" + modelData.token
                        ColumnLayout {
                            anchors.left: parent.left
                            anchors.right: parent.right
                            spacing: 4
                            Label {
                                Layout.fillWidth: true
                                text: deliveryCard.modelData.name
                                // A name in its own direction, starting where the card reads.
                                Binding on horizontalAlignment {
                                    when: Localization.rightToLeft
                                    value: Text.AlignLeft
                                }
                                textFormat: Text.PlainText
                                font.bold: true
                                elide: Text.ElideRight
                            }
                            Label {
                                Layout.fillWidth: true
                                visible: text.length > 0
                                text: deliveryCard.modelData.update
                            }
                            Label {
                                objectName: "arrivalDeliveryLabel"
                                Layout.fillWidth: true
                                text: deliveryCard.modelData.label
                                wrapMode: Text.Wrap
                                color: Theme.colors.onSurfaceVariant
                            }
                            Flow {
                                Layout.fillWidth: true
                                spacing: 8
                                visible: deliveryCard.modelData.actions
                                Button {
                                    objectName: "arrivalDeliveryRetry"
                                    text: Localization.texts.retryAction
                                    contentItem: IconTextContent { iconName: "refresh" }
                                    enabled: deliveryCard.modelData.retryEnabled
                                    onClicked: pageModel.retryDelivery(deliveryCard.modelData.token)
                                }
                                Button {
                                    objectName: "arrivalDeliveryAbandon"
                                    flat: true
                                    text: Localization.texts.safetyCancelPending
                                    enabled: deliveryCard.modelData.abandonEnabled
                                    onClicked: page.ask(Localization.texts.arrivalAbandonWarning,
                                                        function() { pageModel.abandonDelivery(deliveryCard.modelData.token) })
                                }
                            }
                        }
                    }
                }
            }

            ReceivedSection {
                objectName: "arrivalReceivedAfter"
                Layout.fillWidth: true
                visible: page.view.receivedFirst !== true && (page.view.received || []).length > 0
            }

            ColumnLayout {
                objectName: "arrivalFooter"
                Layout.fillWidth: true
                spacing: 6
                Repeater {
                    model: [Localization.texts.arrivalRequirements, Localization.texts.arrivalMayBeLate,
                            Localization.texts.arrivalNoRescue]
                    delegate: Label {
                        required property string modelData
                        Layout.fillWidth: true
                        text: modelData
                        wrapMode: Text.Wrap
                        color: Theme.colors.onSurfaceVariant
                    }
                }
                ItemDelegate {
                    id: rulesToggle
                    objectName: "arrivalRules"
                    focusPolicy: Qt.StrongFocus
                    property bool expanded: false
                    Layout.fillWidth: true
                    text: Localization.texts.arrivalRulesTitle
                    contentItem: IconTextContent { iconName: control.expanded ? "expand_more" : "arrow_right"; centred: false }
                    onClicked: expanded = !expanded
                }
                Label {
                    objectName: "arrivalRulesText"
                    Layout.fillWidth: true
                    visible: rulesToggle.expanded
                    text: Localization.texts.arrivalRules + "\n\n" + Localization.texts.arrivalPlatformHint
                    wrapMode: Text.Wrap
                }
            }
        }
    }

    AppDialog {
        id: confirmDialog
        objectName: "arrivalConfirmDialog"
        property string message
        property var onYes: null
        anchors.centerIn: Overlay.overlay
        width: Math.min(page.width - 32, 480)
        modal: true
        title: Localization.texts.arrivalTitle
        Label {
            anchors.left: parent.left
            anchors.right: parent.right
            text: confirmDialog.message
            wrapMode: Text.Wrap
        }
        footer: DialogButtonBox {
            Button {
                objectName: "arrivalConfirmNo"
                text: Localization.texts.cancel
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "arrivalConfirmYes"
                text: Localization.texts.confirm
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onAccepted: {
            const run = onYes
            onYes = null
            if (run) run()
        }
        onRejected: onYes = null
    }
}
