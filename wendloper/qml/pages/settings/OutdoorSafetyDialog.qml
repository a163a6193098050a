import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// Outdoor use and its limits: the summary in weight 600, then the details.
AlertDialogBox {
    id: dialog
    objectName: "outdoorSafetyDialog"
    title: Localization.texts.outdoorSafetyTitle
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    background: Rectangle {
        color: Theme.colors.surface
        radius: 12
    }
    contentItem: Flickable {
        LayoutMirroring.enabled: Localization.rightToLeft
        LayoutMirroring.childrenInherit: true
        implicitHeight: Math.min(body.implicitHeight, dialog.parent ? dialog.parent.height * 0.6 : 400)
        contentWidth: width
        contentHeight: body.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ColumnLayout {
            id: body
            width: parent.width
            spacing: 12
            Label {
                objectName: "outdoorSafetySummary"
                horizontalAlignment: Text.AlignLeft
                Layout.fillWidth: true
                text: Localization.texts.outdoorSafetySummary
                font.weight: 600
                wrapMode: Text.Wrap
                color: Theme.textColor
            }
            Label {
                objectName: "outdoorSafetyDetails"
                horizontalAlignment: Text.AlignLeft
                Layout.fillWidth: true
                text: Localization.texts.outdoorSafetyDetails
                wrapMode: Text.Wrap
                color: Theme.textColor
            }
        }
    }
    footer: DialogButtonBox {
        Button {
            objectName: "outdoorSafetyClose"
            text: Localization.texts.close
            flat: true
            onClicked: dialog.close()
        }
    }
}
