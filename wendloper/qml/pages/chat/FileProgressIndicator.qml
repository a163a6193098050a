import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// Where a file's transfer stands, as the bubble model decides it: the integrity failure, the
// consent action, waiting for the recipient or a direct connection, the transfer's bar, stopped.
ColumnLayout {
    id: indicator
    property FileBubbleModel model
    property color color: Theme.textColor
    readonly property color track: Qt.rgba(color.r, color.g, color.b, 0.15)
    spacing: 4

    Label {
        objectName: "file-progress-text"
        visible: indicator.model.progressText.length > 0
                 && indicator.model.progressKind !== FileProgress.Waiting
        Layout.fillWidth: true
        text: indicator.model.progressText
        wrapMode: Text.Wrap
        font.pixelSize: indicator.model.progressKind === FileProgress.Stopped ? 14 : 12
        color: indicator.color
    }

    ProgressBar {
        id: bar
        objectName: "file-progress-bar"
        visible: indicator.model.progressKind === FileProgress.Transfer
        Layout.fillWidth: true
        indeterminate: indicator.model.indeterminate
        from: 0
        to: 1
        value: indicator.model.progress
        Accessible.ignored: true
        background: Rectangle {
            implicitHeight: 4
            radius: 2
            color: indicator.track
        }
        contentItem: Item {
            implicitHeight: 4
            Rectangle {
                visible: !bar.indeterminate
                width: bar.visualPosition * parent.width
                height: parent.height
                radius: 2
                color: indicator.color
            }
            Rectangle {
                id: runner
                visible: bar.indeterminate
                width: parent.width * 0.3
                height: parent.height
                radius: 2
                color: indicator.color
                NumberAnimation on x {
                    running: bar.indeterminate && bar.visible
                    loops: Animation.Infinite
                    from: -runner.width
                    to: bar.width
                    duration: 1200
                }
            }
        }
    }

    RowLayout {
        objectName: "file-progress-line"
        visible: indicator.model.progressKind === FileProgress.Transfer
                 || indicator.model.progressKind === FileProgress.Waiting
                 || indicator.model.progressKind === FileProgress.Consent
                 || indicator.model.progressKind === FileProgress.AwaitingRecipient
        Layout.fillWidth: true
        spacing: 8

        LargeFileReceiveAction {
            objectName: "file-receive"
            visible: indicator.model.progressKind === FileProgress.Consent
            enabled: !indicator.model.receiveBusy
            color: indicator.color
            onClicked: indicator.model.receive(indicator)
        }
        Label {
            objectName: "file-waiting-text"
            visible: indicator.model.progressKind === FileProgress.Waiting && text.length > 0
            Layout.fillWidth: true
            text: indicator.model.progressText
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: indicator.color
        }
        Repeater {
            model: indicator.model.progressKind === FileProgress.Transfer ? indicator.model.progressLabels : []
            Label {
                objectName: "file-progress-label"
                text: modelData
                font.pixelSize: 12
                color: indicator.color
            }
        }
        Item {
            Layout.fillWidth: true
            visible: indicator.model.progressKind !== FileProgress.Waiting
        }
        Button {
            objectName: "file-connect"
            visible: indicator.model.connectShown
            flat: true
            implicitHeight: 48
            implicitWidth: Math.max(48, implicitContentWidth + leftPadding + rightPadding)
            text: Localization.texts.connect
            contentItem: IconTextContent { iconName: "radio_button_checked" }
            palette.buttonText: indicator.color
            onClicked: indicator.model.connectPeer()
        }
        ToolButton {
            objectName: "file-stop"
            visible: indicator.model.stopShown
            implicitWidth: 48
            implicitHeight: 48
            contentItem: Icon { name: "crop_square" }
            font.pixelSize: 20
            palette.buttonText: indicator.color
            ToolTip.visible: hovered
            ToolTip.text: Localization.texts.fileStopAction
            Accessible.name: Localization.texts.fileStopAction
            onClicked: indicator.model.stop()
        }
    }
}
