import QtQuick
import QtQuick.Controls
import Wendloper

// One author update under an SOS: its icon, "Author's update · time", then the update text for
// information, or the final status with the update text in a collapsible section, and, where the
// host shows the delivery state, its custody lines.
Column {
    id: view
    // {status, icon, header, body, details, detailsLabel?, custody?} from the host's model; the icon
    // by its name in the icon font.
    property var entry: ({})
    property color textColor: "black"
    property bool expanded: false
    spacing: 2

    Row {
        spacing: 4
        Icon {
            objectName: "author-update-icon"
            visible: name.length > 0
            anchors.verticalCenter: parent.verticalCenter
            name: view.entry.icon || ""
            size: 14
            color: view.textColor
        }
        Label {
            objectName: "author-update-header"
            anchors.verticalCenter: parent.verticalCenter
            text: view.entry.header || ""
            textFormat: Text.PlainText
            font.pixelSize: 12
            font.weight: Font.DemiBold
            color: view.textColor
        }
    }
    Label {
        objectName: "author-update-body"
        width: view.width
        text: view.entry.body || ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        // Under a mirrored layout the update starts where its card reads, whatever its script.
        Binding on horizontalAlignment {
            when: Localization.rightToLeft
            value: Text.AlignLeft
        }
        color: view.textColor
    }
    Row {
        objectName: "author-update-toggle"
        visible: (view.entry.details || "").length > 0
        spacing: 8
        Icon {
            anchors.verticalCenter: parent.verticalCenter
            name: view.expanded ? "expand_less" : "expand_more"
            size: 18
            color: view.textColor
        }
        Label {
            anchors.verticalCenter: parent.verticalCenter
            text: view.entry.detailsLabel || ""
            textFormat: Text.PlainText
            color: view.textColor
        }
        TapHandler {
            onTapped: view.expanded = !view.expanded
        }
    }
    Label {
        objectName: "author-update-details"
        visible: view.expanded && (view.entry.details || "").length > 0
        width: view.width
        text: view.entry.details || ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: view.textColor
    }
    Column {
        objectName: "author-update-custody"
        width: view.width
        visible: (view.entry.custody || []).length > 0
        Accessible.role: Accessible.StaticText
        Repeater {
            model: view.entry.custody || []
            Label {
                width: view.width
                text: modelData
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: view.textColor
            }
        }
    }
}
