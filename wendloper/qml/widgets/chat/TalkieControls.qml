import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The hold-to-talk control: cancel and lock above the talk button, the hint below. The pointer
// handler and the keys feed the model, which makes every decision.
ColumnLayout {
    id: root
    objectName: "talkie-controls"
    property var controls: null
    readonly property var v: controls ? controls.view : ({})
    readonly property var labels: v.labels || ({})

    // A label measured for its height only.
    component Measure: Label {
        width: parent.width
        wrapMode: Text.Wrap
        font.pixelSize: 18
        font.weight: Font.Medium
        visible: false
    }

    Layout.maximumWidth: 400
    Layout.fillWidth: true
    spacing: 12

    // Tells the model where its buttons are laid out, in scene coordinates.
    function reportBoxes() {
        if (!controls)
            return
        const boxes = [talkButton, cancelButton, lockButton]
        for (let index = 0; index < boxes.length; ++index) {
            const item = boxes[index]
            const topLeft = item.mapToItem(null, 0, 0)
            controls.setBox(index, Qt.rect(topLeft.x, topLeft.y, item.width, item.height))
        }
    }

    Component.onCompleted: if (controls) controls.shown()
    onControlsChanged: if (controls) controls.shown()

    RowLayout {
        Layout.alignment: Qt.AlignHCenter
        spacing: 48
        // The side buttons keep their space while hidden.
        RoundButton {
            id: cancelButton
            objectName: "talkie-cancel"
            opacity: root.v.sideVisible ? 1 : 0
            enabled: root.v.sideVisible === true
            contentItem: Icon { name: "close" }
            highlighted: root.v.cancelHighlighted === true
            ToolTip.visible: hovered
            ToolTip.text: root.labels.cancel || ""
            Accessible.name: root.labels.cancel || ""
            onClicked: root.controls.cancelPressed()
        }
        RoundButton {
            id: lockButton
            objectName: "talkie-lock"
            opacity: root.v.sideVisible ? 1 : 0
            enabled: root.v.lockEnabled === true
            contentItem: Icon { name: "lock" }
            highlighted: root.v.lockHighlighted === true
            ToolTip.visible: hovered
            ToolTip.text: root.labels.lock || ""
            Accessible.name: root.labels.lock || ""
            onClicked: root.controls.lockPressed()
        }
    }

    Rectangle {
        id: talkButton
        objectName: "talkie-button"
        readonly property bool muted: root.v.muted === true
        Layout.fillWidth: true
        implicitHeight: content.implicitHeight + 32
        radius: 24
        color: muted ? Theme.colors.surfaceContainerLow
                     : root.v.recording ? Theme.colors.error : Theme.colors.primary
        border.width: activeFocus ? 3 : 0
        border.color: Theme.colors.outline
        activeFocusOnTab: true
        Accessible.role: Accessible.Button
        Accessible.name: mainLabel.text
        Accessible.description: root.labels.tapHint || ""
        Keys.onPressed: function (event) { event.accepted = root.controls ? root.controls.keyPressed(event.key, event.isAutoRepeat) : false }
        Keys.onReleased: function (event) { event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space }

        PointHandler {
            id: pointer
            acceptedButtons: Qt.LeftButton
            onActiveChanged: {
                if (!root.controls)
                    return
                if (active) {
                    root.reportBoxes()
                    talkButton.forceActiveFocus()
                    root.controls.pointerDown(point.scenePosition)
                } else {
                    root.controls.pointerUp(point.scenePosition)
                }
            }
            onPointChanged: if (active && root.controls) root.controls.pointerMove(point.scenePosition)
            onCanceled: if (root.controls) root.controls.pointerCancel()
        }

        ColumnLayout {
            id: content
            anchors.centerIn: parent
            width: parent.width - 48
            spacing: 8
            Item {
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 40
                implicitHeight: 40
                BusyIndicator {
                    objectName: "talkie-progress"
                    anchors.fill: parent
                    visible: root.v.icon === "progress"
                    running: visible
                }
                Icon {
                    objectName: "talkie-icon"
                    anchors.centerIn: parent
                    visible: root.v.icon !== "progress"
                    name: root.v.icon === "send" ? "send" : "mic"; directional: root.v.icon === "send"
                    font.pixelSize: 32
                    color: talkButton.muted ? Theme.colors.onSurfaceVariant : Theme.colors.onPrimary
                    Accessible.ignored: true
                }
            }
            // As tall as the tallest of the five labels, so the button keeps its size.
            Item {
                Layout.fillWidth: true
                implicitHeight: Math.max(hold.implicitHeight, release.implicitHeight, send.implicitHeight,
                                         cancelText.implicitHeight, lock.implicitHeight)
                Measure { id: hold; text: root.labels.hold || "" }
                Measure { id: release; text: root.labels.release || "" }
                Measure { id: send; text: root.labels.send || "" }
                Measure { id: cancelText; text: root.labels.cancel || "" }
                Measure { id: lock; text: root.labels.lock || "" }
                Label {
                    id: mainLabel
                    objectName: "talkie-main-label"
                    width: parent.width
                    anchors.verticalCenter: parent.verticalCenter
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    font.pixelSize: 18
                    font.weight: Font.Medium
                    text: root.v.mainLabel || ""
                    color: talkButton.muted ? Theme.colors.onSurfaceVariant : Theme.colors.onPrimary
                }
            }
        }
    }

    Item {
        Layout.fillWidth: true
        visible: root.v.hintShown === true
        implicitHeight: Math.max(releaseHint.implicitHeight, tapHint.implicitHeight)
        Label { id: releaseHint; width: parent.width; wrapMode: Text.Wrap; visible: false; text: root.labels.release || "" }
        Label { id: tapHint; width: parent.width; wrapMode: Text.Wrap; visible: false; text: root.labels.tapHint || "" }
        Label {
            objectName: "talkie-hint"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: root.v.hint || ""
            color: Theme.colors.onSurfaceVariant
        }
    }
}
