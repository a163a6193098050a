import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// One pairing request above every screen. Closing it (its button, a tap outside) leaves the
// request pending with the transport.
AppDialog {
    id: dialog
    objectName: "pairing-dialog"
    property alias cardModel: card.model
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 24 : 560, 560)
    leftMargin: 12
    rightMargin: 12
    topMargin: 16
    bottomMargin: 16
    modal: true
    padding: 12
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    contentItem: ColumnLayout {
        spacing: 0
        ToolButton {
            objectName: "pairing-dialog-close"
            Layout.alignment: Qt.AlignRight
            Layout.preferredWidth: 48
            Layout.preferredHeight: 48
            contentItem: Icon { name: "close" }
            ToolTip.visible: hovered
            ToolTip.text: Localization.texts.close
            Accessible.name: Localization.texts.close
            onClicked: dialog.close()
        }
        Flickable {
            objectName: "pairing-dialog-scroll"
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(card.implicitHeight,
                                             dialog.parent ? dialog.parent.height - 32 - 48 - 24 : 600)
            contentWidth: width
            contentHeight: card.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            PairingCard {
                id: card
                width: parent.width
            }
        }
    }
}
