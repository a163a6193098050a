import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// "I am lost" as its page model decides it: the recipient choice, the countdown with Cancel, the
// running search with Stop, the notice with Retry, and the outdoor safety section.
FindingPageScaffold {
    id: view
    // The back button leaves the page.
    onBackRequested: if (view.StackView.view) view.StackView.view.popPage()
    objectName: "finding-lost"
    required property FindingLostPage model
    readonly property var s: model.strings
    readonly property bool ready: model.phase === "ready"

    title: s.title
    Component.onCompleted: model.routeCurrent = Qt.binding(function () {
        return view.StackView.status === StackView.Active || view.StackView.index < 0
    })

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 0

        Label {
            objectName: "finding-lost-audience"
            Layout.fillWidth: true
            text: view.s.audience
            wrapMode: Text.Wrap
        }
        Item { implicitHeight: 16 }

        ColumnLayout {
            visible: !view.ready
            Layout.fillWidth: true
            spacing: 8
            Repeater {
                model: view.ready ? [] : view.model.recipients
                delegate: NicknameText {
                    required property var modelData
                    Layout.fillWidth: true
                    // The peer's name only as a nickname in plain text, starting on the page's side
                    // whatever its own direction.
                    nickname: modelData.name
                    textFormat: Text.PlainText
                    horizontalAlignment: Localization.rightToLeft ? Text.AlignRight : Text.AlignLeft
                }
            }
        }

        Repeater {
            model: view.ready ? view.model.recipients : []
            delegate: CheckDelegate {
                required property var modelData
                objectName: "finding-lost-recipient-" + modelData.id
                Layout.fillWidth: true
                enabled: modelData.changeable
                checked: modelData.selected
                // Shown only by the nickname below; without a text the style centres the box.
                text: modelData.name
                Accessible.name: modelData.name
                contentItem: NicknameText {
                    nickname: modelData.name
                    textFormat: Text.PlainText
                    // The name starts on the page's side and leaves the box's side free.
                    horizontalAlignment: Localization.rightToLeft ? Text.AlignRight : Text.AlignLeft
                    leftPadding: Localization.rightToLeft ? 48 : 0
                    rightPadding: Localization.rightToLeft ? 0 : 48
                }
                onClicked: view.model.setChosen(modelData.id, !modelData.selected)
            }
        }

        ColumnLayout {
            visible: view.model.noAllowedShown
            Layout.fillWidth: true
            spacing: 8
            Label {
                objectName: "finding-lost-no-allowed"
                Layout.fillWidth: true
                text: view.s.noAllowed
                wrapMode: Text.Wrap
            }
            Button {
                objectName: "finding-lost-access"
                visible: view.model.accessOffered
                text: view.s.access
                contentItem: IconTextContent { iconName: "mood" }
                Accessible.name: view.s.access
                onClicked: view.model.openAccess()
            }
        }

        ColumnLayout {
            visible: view.ready
            Layout.fillWidth: true
            spacing: 0
            Item { implicitHeight: 16 }
            Label {
                Layout.fillWidth: true
                text: view.s.pointHint
                wrapMode: Text.Wrap
            }
            Item { implicitHeight: 8; visible: view.model.chooseShown }
            Label {
                objectName: "finding-lost-choose"
                visible: view.model.chooseShown
                Layout.fillWidth: true
                text: view.s.choose
                wrapMode: Text.Wrap
            }
        }

        Item { implicitHeight: 16 }
        Label {
            objectName: "finding-lost-status"
            Layout.fillWidth: true
            text: view.model.status
            wrapMode: Text.Wrap
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }

        ColumnLayout {
            visible: view.model.notice.length > 0
            Layout.fillWidth: true
            spacing: 0
            Item { implicitHeight: 8 }
            Label {
                objectName: "finding-lost-notice"
                Layout.fillWidth: true
                text: view.model.notice
                wrapMode: Text.Wrap
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            Button {
                objectName: "finding-lost-retry"
                visible: view.model.retryOffered
                flat: true
                text: view.s.retry
                contentItem: IconTextContent { iconName: "refresh" }
                Accessible.name: view.s.retry
                onClicked: view.model.retry()
            }
        }

        Item { implicitHeight: 16 }
        Button {
            objectName: "finding-lost-start"
            visible: view.ready
            enabled: view.model.startEnabled
            highlighted: true
            // Material draws a filled button's label white: in the dark theme, whose primary is light,
            // the fill is the darker primary container instead.
            Material.accent: Theme.dark ? Theme.colors.primaryContainer : Theme.colors.primary
            text: view.s.start
            Accessible.name: view.s.start
            onClicked: view.model.start()
        }
        Button {
            objectName: "finding-lost-cancel"
            visible: view.model.phase === "countdown"
            enabled: view.model.cancelOffered
            highlighted: true
            Material.accent: Theme.dark ? Theme.colors.primaryContainer : Theme.colors.primary
            text: view.s.cancel
            contentItem: IconTextContent { iconName: "close" }
            Accessible.name: view.s.cancel
            onClicked: view.model.cancel()
        }
        Button {
            objectName: "finding-lost-stop"
            visible: view.model.phase === "active"
            enabled: view.model.stopOffered
            highlighted: true
            Material.accent: Theme.dark ? Theme.colors.primaryContainer : Theme.colors.primary
            text: view.s.stop
            contentItem: IconTextContent { iconName: "stop" }
            Accessible.name: view.s.stop
            onClicked: view.model.stop()
        }
        Button {
            objectName: "finding-lost-safe"
            visible: view.model.safeShown
            text: view.s.safe
            contentItem: IconTextContent { iconName: "check" }
            Accessible.name: view.s.safe
            onClicked: view.model.safe()
        }
        Button {
            objectName: "finding-lost-point"
            visible: view.model.resendShown
            flat: true
            text: view.s.resendPoint
            Accessible.name: view.s.resendPoint
            onClicked: view.model.resendPoint()
        }

        Item { implicitHeight: 16 }
        Label {
            Layout.fillWidth: true
            // The summary begins with the product's Latin name: a right-to-left mark keeps the
            // paragraph right-to-left.
            text: (Localization.rightToLeft ? "\u200f" : "") + view.s.safetySummary
            wrapMode: Text.Wrap
        }
        Item { implicitHeight: 8 }
        ReflowExpansionTile {
            objectName: "finding-lost-safety"
            Layout.fillWidth: true
            title: view.s.safetyTitle
            leading: Component { Icon { name: "terrain"; font.pixelSize: 22; color: Theme.textColor } }
            childrenPadding: 16
            Label {
                Layout.fillWidth: true
                text: view.s.safetyDetails
                wrapMode: Text.Wrap
            }
        }
    }
}
