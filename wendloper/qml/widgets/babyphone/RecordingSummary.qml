import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// One recording's card: the name or date heading, the date under a name, the facts, then the
// actions given as children of `actions`. `summary` is the map the page model builds.
Pane {
    id: card
    objectName: "recordingSummary"
    property var summary: ({})
    default property alias actions: actionRow.data
    padding: 16
    background: Rectangle {
        radius: Theme.cardRadius
        color: Theme.colors.surfaceContainerHighest
    }

    ColumnLayout {
        width: parent.width
        spacing: 6
        NicknameText {
            objectName: "recordingSummaryName"
            Layout.fillWidth: true
            visible: card.summary.nameHeading === true
            nickname: card.summary.nameHeading === true ? (card.summary.heading || "") : ""
            // A right-to-left card keeps its heading on its own side, whatever script the name
            // begins with; the name itself still reads in its own direction.
            horizontalAlignment: Localization.rightToLeft || rightToLeft ? Text.AlignRight : Text.AlignLeft
            font.pixelSize: Math.round(22 * Theme.textScale)
            wrapMode: Text.Wrap
            color: Theme.textColor
        }
        Label {
            objectName: "recordingSummaryDate"
            Layout.fillWidth: true
            text: card.summary.nameHeading === true ? (card.summary.date || "") : (card.summary.heading || "")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: card.summary.nameHeading === true ? 14 : Math.round(22 * Theme.textScale)
            color: Theme.textColor
        }
        Flow {
            objectName: "recordingSummaryFacts"
            Layout.fillWidth: true
            spacing: 12
            Repeater {
                model: card.summary.facts || []
                delegate: Label {
                    objectName: "recordingSummaryFact" + index
                    text: modelData
                    textFormat: Text.PlainText
                    LayoutMirroring.enabled: index === card.summary.durationFact ? false : Localization.rightToLeft
                    color: Theme.colors.onSurfaceVariant
                }
            }
        }
        Flow {
            id: actionRow
            objectName: "recordingSummaryActions"
            Layout.fillWidth: true
            visible: children.length > 0
            spacing: 8
        }
    }
}
