import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Wendloper

// The full-screen loader over the whole window: a half-transparent black layer with a centred
// spinner in the primary colour. Taps outside do not close it; show() and hide() do.
Popup {
    id: overlay
    objectName: "loadingOverlay"
    parent: Overlay.overlay
    x: 0
    y: 0
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    modal: true
    dim: false
    closePolicy: Popup.NoAutoClose
    padding: 0

    function show() { open() }
    function hide() { close() }

    background: Rectangle {
        color: Qt.rgba(0, 0, 0, 0.5)
    }

    contentItem: Item {
        BusyIndicator {
            anchors.centerIn: parent
            running: overlay.visible
            Material.accent: Theme.colors.primary
        }
    }
}
