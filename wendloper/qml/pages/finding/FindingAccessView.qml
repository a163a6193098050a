import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// "Who can find me" as its page model decides it: the contacts' switches, precise finding, the
// failure message with Retry, and the add-contact action when no contact is listed.
FindingPageScaffold {
    id: view
    // The back button leaves the page.
    onBackRequested: if (view.StackView.view) view.StackView.view.popPage()
    objectName: "finding-access"
    required property FindingAccessPage model
    readonly property var s: model.strings

    title: s.title
    titleInBody: model.titleInBody
    Component.onCompleted: model.routeCurrent = Qt.binding(function () {
        return view.StackView.status === StackView.Active || view.StackView.index < 0
    })

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 0

        ColumnLayout {
            visible: view.model.entries.length > 0
            Layout.fillWidth: true
            spacing: 0
            Label {
                objectName: "finding-access-summary"
                Layout.fillWidth: true
                text: view.s.summary
                wrapMode: Text.Wrap
            }
            Item { implicitHeight: 16 }
        }

        ColumnLayout {
            visible: view.model.message.length > 0
            Layout.fillWidth: true
            spacing: 0
            Label {
                objectName: "finding-access-message"
                Layout.fillWidth: true
                text: view.model.message
                wrapMode: Text.Wrap
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            Button {
                objectName: "finding-access-retry"
                visible: view.model.retryOffered
                flat: true
                text: view.s.retry
                contentItem: IconTextContent { iconName: "refresh" }
                Accessible.name: view.s.retry
                onClicked: view.model.retry()
            }
            Item { implicitHeight: 16 }
        }

        ColumnLayout {
            visible: view.model.entries.length === 0
            Layout.fillWidth: true
            spacing: 8
            Label {
                objectName: "finding-access-no-verified"
                Layout.fillWidth: true
                text: view.s.noVerified
                wrapMode: Text.Wrap
            }
            Button {
                objectName: "finding-access-add"
                visible: view.model.addContactOffered
                highlighted: true
                // Material draws a filled button's label white: in the dark theme, whose primary is light,
                // the fill is the darker primary container instead.
                Material.accent: Theme.dark ? Theme.colors.primaryContainer : Theme.colors.primary
                text: "+ " + view.s.addContact
                Accessible.name: view.s.addContact
                onClicked: view.model.addContact()
            }
        }

        Repeater {
            model: view.model.entries
            delegate: ColumnLayout {
                required property var modelData
                Layout.fillWidth: true
                spacing: 0
                ReflowSwitchListTile {
                    objectName: "finding-contact-" + modelData.id
                    Layout.fillWidth: true
                    // The peer's name only as a nickname in plain text.
                    title: modelData.name
                    titleIsText: false
                    leading: Component {
                        NicknameText {
                            objectName: "finding-contact-name"
                            nickname: modelData.name
                            textFormat: Text.PlainText
                            font.pixelSize: Math.round(16 * Theme.textScale)
                        }
                    }
                    subtitle: modelData.busy ? view.s.pending : (modelData.allowed ? view.s.canFind : view.s.notAllowed)
                    checked: modelData.allowed
                    changeAction: modelData.switchable && !modelData.busy
                                  ? function (value) { view.model.setContact(modelData.id, value) } : null
                }
                Item { implicitHeight: 8 }
            }
        }

        ColumnLayout {
            visible: view.model.preciseShown
            Layout.fillWidth: true
            spacing: 0
            MenuSeparator { Layout.fillWidth: true }
            ReflowSwitchListTile {
                objectName: "finding-precise-choice"
                Layout.fillWidth: true
                title: view.s.preciseTitle
                subtitle: view.s.experimental
                checked: view.model.preciseValue
                changeAction: view.model.preciseSwitchable && !view.model.preciseWorking
                              ? function (value) { view.model.setPrecise(value) } : null
            }
            Label {
                Layout.fillWidth: true
                text: view.s.preciseHint
                wrapMode: Text.Wrap
            }
            RowLayout {
                visible: view.model.preciseWorking
                Layout.fillWidth: true
                Label {
                    objectName: "finding-precise-working"
                    Layout.fillWidth: true
                    text: view.s.pending
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: text
                }
                Button {
                    objectName: "finding-precise-cancel"
                    visible: view.model.preciseCancellable
                    flat: true
                    text: view.s.cancel
                    onClicked: view.model.setPrecise(false)
                }
            }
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
            objectName: "finding-access-safety"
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
