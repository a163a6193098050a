import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The connection test: the local checks, the direct test with its results, the optional test
// through a third device, and the privacy hint. Every decision is the page model's.
Page {
    id: page
    objectName: "selfTest"
    property alias model: testModel
    readonly property var v: testModel.view

    // A check line: an icon (ticked or information), its title and the text below.
    component CheckLine: RowLayout {
        property var line: ({})
        visible: line.shown === true
        Layout.fillWidth: true
        spacing: 12
        Icon {
            Layout.alignment: Qt.AlignTop
            name: parent.line.ticked ? "check" : "info"
            font.pixelSize: 20
            color: parent.line.ticked ? Theme.colors.primary : Theme.colors.onSurfaceVariant
            Accessible.ignored: true
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                Layout.fillWidth: true
                text: parent.parent.line.title || ""
                horizontalAlignment: Text.AlignLeft
                font.pixelSize: Math.round(14 * Theme.textScale)
                font.weight: Font.Medium
                wrapMode: Text.Wrap
                color: Theme.textColor
            }
            Label {
                objectName: parent.parent.objectName + "-text"
                Layout.fillWidth: true
                text: parent.parent.line.text || ""
                horizontalAlignment: Text.AlignLeft
                wrapMode: Text.Wrap
                color: Theme.colors.onSurfaceVariant
            }
        }
    }

    component Note: Label {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        color: Theme.textColor
    }

    SelfTestPageModel {
        id: testModel
        objectName: "selfTestModel"
        page: page
        topPage: page.StackView.view ? page.StackView.index === page.StackView.view.depth - 1 : true
    }

    Component.onCompleted: {
        testModel.begin()
        // After the first frame.
        Qt.callLater(testModel.open)
    }
    Component.onDestruction: testModel.close()
    StackView.onRemoved: testModel.close()

    background: Rectangle { color: Theme.background }

    header: ToolBar {
        Material.background: Theme.colors.surface
        Material.foreground: Theme.textColor
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 8
            anchors.rightMargin: 8
            ToolButton {
                objectName: "self-test-back"
                contentItem: Icon { name: "arrow_back"; directional: true }
                Accessible.name: Localization.texts.close
                onClicked: if (page.StackView.view) page.StackView.view.popPage()
            }
            Label {
                objectName: "self-test-title"
                Layout.fillWidth: true
                text: Localization.texts.selfTestShortTitle
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: 20
                color: Theme.textColor
                ToolTip.text: Localization.texts.selfTestTitle
                ToolTip.visible: titleHover.hovered
                HoverHandler { id: titleHover }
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
            spacing: 12

            Label {
                objectName: "self-test-heading"
                Layout.fillWidth: true
                text: Localization.texts.selfTestTitle
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(22 * Theme.textScale)
                color: Theme.textColor
            }

            // Before the first check run.
            ProgressBar {
                objectName: "self-test-loading"
                Layout.fillWidth: true
                visible: page.v.loadingShown
                indeterminate: true
            }
            Note {
                objectName: "self-test-load-error"
                visible: page.v.loadErrorShown
                text: Localization.texts.error_generic
                color: Theme.colors.error
            }
            Button {
                objectName: "self-test-retry-checks"
                flat: true
                visible: page.v.checksMissing
                enabled: page.v.retryEnabled
                text: Localization.texts.retryAction
                onClicked: testModel.retry()
            }

            // Local checks.
            CheckLine { objectName: "self-test-bluetooth"; line: page.v.bluetooth }
            CheckLine { objectName: "self-test-bluetooth-permission"; line: page.v.bluetoothPermission }
            Button {
                objectName: "self-test-bluetooth-fix"
                flat: true
                visible: page.v.bluetoothFixShown
                enabled: page.v.fixEnabled
                text: Localization.texts.bleRetry
                onClicked: testModel.fixBluetooth()
            }
            Note {
                objectName: "self-test-no-bluetooth"
                visible: page.v.noBluetoothShown
                text: Localization.texts.selfTestNoBluetooth
            }
            CheckLine { objectName: "self-test-notifications"; line: page.v.notifications }
            Button {
                objectName: "self-test-notifications-fix"
                flat: true
                visible: page.v.notificationFixShown
                enabled: page.v.fixEnabled
                text: Localization.texts.notifications
                onClicked: testModel.fixNotifications()
            }
            Note {
                objectName: "self-test-protected"
                visible: page.v.protectedShown
                text: Localization.texts.protectedModeDescription
            }
            CheckLine { objectName: "self-test-wifi"; line: page.v.wifi }

            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 1
                visible: !page.v.checksMissing
                color: Theme.colors.outline
                opacity: 0.3
            }

            // The direct test.
            Note {
                objectName: "self-test-open-other"
                visible: page.v.openOtherShown
                text: Localization.texts.selfTestOpenOther
            }
            Note {
                objectName: "self-test-found-before"
                visible: page.v.foundBeforeStart
                text: Localization.texts.selfTestFound
                color: Theme.colors.primary
            }
            FilledButton {
                objectName: "self-test-start"
                visible: page.v.startShown
                enabled: page.v.startEnabled
                text: page.v.startLabel || ""
                onClicked: testModel.start()
            }
            Note {
                objectName: "self-test-status"
                visible: (page.v.status || "") !== ""
                text: page.v.status || ""
            }
            Label {
                objectName: "self-test-success"
                Layout.fillWidth: true
                visible: page.v.passed
                text: Localization.texts.selfTestSuccess
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(22 * Theme.textScale)
                color: Theme.colors.primary
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            CheckLine { objectName: "self-test-bluetooth-result"; line: page.v.bluetoothResult }
            Note {
                objectName: "self-test-wifi-only"
                visible: page.v.wifiOnlyWarningShown
                text: Localization.texts.selfTestWifiOnlyWarning
                color: Theme.colors.error
            }
            Button {
                objectName: "self-test-wifi-only-fix"
                flat: true
                visible: page.v.wifiOnlyWarningShown
                enabled: page.v.fixEnabled
                text: Localization.texts.bleRetry
                onClicked: testModel.fixBluetooth()
            }
            Button {
                objectName: "self-test-connection-options"
                flat: true
                visible: page.v.connectionOptionsShown
                text: Localization.texts.connectionOptions
                onClicked: testModel.openConnectionOptions()
            }

            // After a pass.
            Button {
                objectName: "self-test-again"
                flat: true
                visible: page.v.againShown
                text: Localization.texts.selfTestRestart
                onClicked: testModel.start()
            }
            Button {
                objectName: "self-test-relay"
                visible: page.v.passed && page.v.relayActionShown
                enabled: page.v.relayActionEnabled
                Material.background: "transparent"
                text: Localization.texts.selfTestRelayAction
                onClicked: testModel.tryRelay()
            }
            Note {
                objectName: "self-test-relay-hint"
                visible: page.v.relayMode
                text: Localization.texts.selfTestRelayHint
            }
            Label {
                objectName: "self-test-relay-success"
                Layout.fillWidth: true
                visible: page.v.relayPassed
                text: Localization.texts.selfTestRelaySuccess
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(18 * Theme.textScale)
                color: Theme.colors.primary
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            Note {
                objectName: "self-test-relay-time"
                visible: page.v.relayPassed
                text: page.v.relayTime || ""
            }
            Note {
                objectName: "self-test-relay-path"
                visible: page.v.relayPassed
                text: page.v.relayPath || ""
            }
            Note {
                objectName: "self-test-relay-waiting"
                visible: page.v.relayMode && !page.v.relayPassed
                text: page.v.relayWaiting || ""
            }
            Button {
                objectName: "self-test-stop-relay"
                flat: true
                visible: page.v.relayMode
                text: Localization.texts.selfTestRelayStop
                onClicked: testModel.leaveRelay()
            }

            Note {
                objectName: "self-test-expired"
                visible: page.v.expiredShown
                text: Localization.texts.selfTestExpired
            }
            Note {
                objectName: "self-test-error"
                visible: page.v.errorShown
                text: Localization.texts.error_generic
                color: Theme.colors.error
            }
            Label {
                objectName: "self-test-private-hint"
                Layout.fillWidth: true
                text: Localization.texts.selfTestPrivateHint
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(12 * Theme.textScale)
                color: Theme.colors.onSurfaceVariant
            }
        }
    }
}
