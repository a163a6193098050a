import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// The shared package's version, size and fingerprints in a collapsed section. `details` is the
// map appSharingPackageDetails made at the last build; an empty map shows nothing.
ColumnLayout {
    id: root
    property var details: ({})
    readonly property bool shown: details !== undefined && details.title !== undefined
    visible: shown
    Layout.fillWidth: true
    spacing: 0

    component Detail: ColumnLayout {
        id: detail
        property string label
        property string value
        property bool leftToRight: false
        Layout.fillWidth: true
        Layout.margins: 16
        spacing: 8
        Label {
            Layout.fillWidth: true
            text: detail.label
            horizontalAlignment: Text.AlignLeft
            font.pixelSize: Math.round(16 * Theme.textScale)
            font.weight: Font.Medium
            wrapMode: Text.Wrap
            color: Theme.textColor
        }
        TextEdit {
            objectName: "app-share-detail-value"
            Layout.fillWidth: true
            text: detail.value
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.WrapAnywhere
            color: Theme.textColor
            // Fingerprints and the version keep their character order in right-to-left languages.
            LayoutMirroring.enabled: detail.leftToRight ? false : Localization.rightToLeft
            // Explicit, so that mirroring (not the text's first letter) decides the side.
            horizontalAlignment: TextEdit.AlignLeft
        }
    }

    ReflowExpansionTile {
        objectName: "app-share-package-details"
        visible: root.shown
        title: root.shown ? root.details.title : ""
        Repeater {
            model: root.shown ? root.details.details : []
            delegate: Detail {
                required property var modelData
                label: modelData.label
                value: modelData.value
                leftToRight: modelData.leftToRight
            }
        }
        Label {
            Layout.fillWidth: true
            Layout.margins: 16
            text: root.shown ? root.details.trustHint : ""
            wrapMode: Text.Wrap
            color: Theme.textColor
        }
    }
}
