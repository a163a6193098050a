import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// Whether a contact's device is verified: an icon, and its label unless compact. Nothing for a
// peer without a known identity.
Item {
    id: badge
    objectName: "verification-status"
    property string peerId
    property bool compact: false
    readonly property string label: statusModel.label
    readonly property string icon: statusModel.verified ? "verified_user" : "shield_outline"
    visible: statusModel.shown
    implicitWidth: row.implicitWidth
    implicitHeight: Math.max(20, row.implicitHeight)
    Accessible.role: Accessible.StaticText
    Accessible.name: statusModel.label

    VerificationStatusModel {
        id: statusModel
        objectName: "verificationStatusModel"
        peerId: badge.peerId
    }

    RowLayout {
        id: row
        anchors.fill: parent
        spacing: 4
        Icon {
            objectName: "verification-status-icon"
            Layout.preferredWidth: 20
            Layout.preferredHeight: 20
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            name: statusModel.verified ? "check" : "shield"
            font.pixelSize: 16
            color: Theme.colors.onSurfaceVariant
            Accessible.ignored: true
        }
        Label {
            objectName: "verification-status-label"
            visible: !badge.compact
            Layout.fillWidth: true
            text: statusModel.label
            elide: Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: Math.round(12 * Theme.textScale)
            color: Theme.colors.onSurfaceVariant
            Accessible.ignored: true
        }
    }

    HoverHandler {
        id: hover
    }
    ToolTip.visible: hover.hovered
    ToolTip.text: statusModel.label
}
