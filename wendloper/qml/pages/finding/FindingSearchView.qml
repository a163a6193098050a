import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The search page's presentation of one snapshot (FindingSearchPresenter): the contact, the
// notice and status, the signal and precise blocks, the search and ring buttons, the feedback
// switches and the outdoor safety texts. It starts nothing itself.
FindingPageScaffold {
    id: view
    // The back button leaves the page.
    onBackRequested: if (view.StackView.view) view.StackView.view.popPage()
    objectName: "finding-search-view"
    required property FindingSearchPresenter presenter
    readonly property var s: presenter.strings
    readonly property var v: presenter.screen

    title: s.title
    titleInBody: false

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 0

        NicknameText {
            objectName: "finding-search-name"
            Layout.fillWidth: true
            nickname: view.v.name
            textFormat: Text.PlainText
            // The heading starts on the page's side, whatever the name's own direction.
            horizontalAlignment: Localization.rightToLeft ? Text.AlignRight : Text.AlignLeft
            font.pixelSize: Math.round(24 * Theme.textScale)
            Accessible.role: Accessible.Heading
        }
        Item { implicitHeight: 16 }

        ColumnLayout {
            visible: view.v.noticeShown
            Layout.fillWidth: true
            spacing: 0
            Label {
                objectName: "finding-search-notice"
                Layout.fillWidth: true
                text: view.v.notice
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            Button {
                objectName: "finding-search-retry"
                visible: view.v.retryShown
                flat: true
                Layout.alignment: Qt.AlignLeading
                text: view.s.retry
                contentItem: IconTextContent { iconName: "refresh" }
                Accessible.name: view.s.retry
                onClicked: view.presenter.retry()
            }
            Item { implicitHeight: 16 }
        }

        ColumnLayout {
            visible: view.v.status.length > 0
            Layout.fillWidth: true
            spacing: 0
            Label {
                objectName: "finding-search-status"
                Layout.fillWidth: true
                text: view.v.status
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            Item { implicitHeight: 16 }
        }

        ColumnLayout {
            objectName: "finding-search-signal"
            visible: view.v.signalShown
            Layout.fillWidth: true
            spacing: 0
            Accessible.role: Accessible.AlertMessage
            Accessible.name: signalLabel.text + (trend.visible ? " " + trend.text : "")
            Flow {
                Layout.fillWidth: true
                spacing: 8
                Label {
                    objectName: "finding-search-bluetooth"
                    text: view.s.bluetooth
                    font.pixelSize: Math.round(16 * Theme.textScale)
                    font.weight: Font.Medium
                }
                Label {
                    id: signalLabel
                    objectName: "finding-search-band"
                    text: view.v.signalLabel
                    font.pixelSize: Math.round((view.v.signalIsBand ? 28 : 14) * Theme.textScale)
                }
            }
            Label {
                id: trend
                objectName: "finding-search-trend"
                visible: view.v.trend.length > 0
                Layout.fillWidth: true
                text: view.v.trend
                wrapMode: Text.Wrap
            }
        }

        ColumnLayout {
            objectName: "finding-search-precise"
            visible: view.v.preciseShown
            Layout.fillWidth: true
            spacing: 0
            Item { implicitHeight: 16 }
            Label {
                Layout.fillWidth: true
                text: view.s.preciseTitle
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(16 * Theme.textScale)
                font.weight: Font.Medium
            }
            Label {
                Layout.fillWidth: true
                text: view.s.experimental
                wrapMode: Text.Wrap
            }
            Label {
                objectName: "finding-search-distance"
                Layout.fillWidth: true
                text: view.v.precise
                textFormat: Text.PlainText
                font.pixelSize: Math.round(28 * Theme.textScale)
            }
        }

        Item { implicitHeight: 16 }
        Button {
            objectName: view.v.mainKey
            Layout.fillWidth: true
            highlighted: true
            // Material draws a filled button's label white: in the dark theme, whose primary is light,
            // the fill is the darker primary container instead.
            Material.accent: Theme.dark ? Theme.colors.primaryContainer : Theme.colors.primary
            enabled: view.v.mainEnabled
            text: view.v.mainText
            contentItem: IconTextContent { iconName: view.v.mainIsStop ? "stop" : "search" }
            Accessible.name: view.v.mainText
            onClicked: view.v.mainIsStop ? view.presenter.stop() : view.presenter.start()
        }

        Item { implicitHeight: 8; visible: view.v.ringShown }
        Button {
            objectName: "finding-ring"
            visible: view.v.ringShown
            Layout.fillWidth: true
            enabled: view.v.ringEnabled
            text: view.v.ringText
            contentItem: IconTextContent { iconName: view.v.ringIsStop ? "stop" : "notifications" }
            Accessible.name: view.v.ringText
            onClicked: view.v.ringIsStop ? view.presenter.stopRing() : view.presenter.ring()
        }

        Item { implicitHeight: 8; visible: view.v.keepOpenShown }
        Label {
            objectName: "finding-search-keep-open"
            visible: view.v.keepOpenShown
            Layout.fillWidth: true
            text: view.s.keepOpen
            wrapMode: Text.Wrap
        }

        Item { implicitHeight: 16; visible: view.v.feedbackShown }
        ReflowExpansionTile {
            objectName: "finding-search-feedback"
            visible: view.v.feedbackShown
            Layout.fillWidth: true
            title: view.s.feedbackTitle
            leading: Component { Icon { name: "volume_up"; font.pixelSize: 22; color: Theme.textColor } }
            childrenPadding: 16
            Label {
                Layout.fillWidth: true
                text: view.s.feedbackHint
                wrapMode: Text.Wrap
            }
            ReflowSwitchListTile {
                objectName: "finding-feedback-sound"
                Layout.fillWidth: true
                title: view.s.sound
                checked: view.v.sound
                changeAction: view.v.soundEnabled ? function (value) { view.presenter.setSound(value) } : null
            }
            ReflowSwitchListTile {
                objectName: "finding-feedback-haptic"
                Layout.fillWidth: true
                title: view.s.haptic
                checked: view.v.haptic
                changeAction: view.v.hapticEnabled ? function (value) { view.presenter.setHaptic(value) } : null
            }
        }

        Item { implicitHeight: 16 }
        Label {
            objectName: "finding-search-safety-summary"
            Layout.fillWidth: true
            // The summary begins with the product's Latin name: a right-to-left mark keeps the
            // paragraph right-to-left.
            text: (Localization.rightToLeft ? "\u200f" : "") + view.s.safetySummary
            wrapMode: Text.Wrap
        }
        Item { implicitHeight: 8 }
        ReflowExpansionTile {
            objectName: "finding-search-safety"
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
