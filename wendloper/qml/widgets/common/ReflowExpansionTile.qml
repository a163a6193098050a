import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// A row that expands to show its child rows; stacked, its leading control and expand icon move
// to a header line above the title. The expanded state survives a change of layout.
ColumnLayout {
    id: expansion
    property string title
    property string subtitle
    property Component leading: null
    property bool expanded: false
    property real childrenPadding: 0
    property alias reflowed: decision.reflowed
    default property alias content: childColumn.data
    signal expansionChanged(bool expanded)

    Layout.fillWidth: true
    spacing: 0

    ReflowDecision {
        id: decision
        title: expansion.title
        subtitle: expansion.subtitle
        hasSubtitle: expansion.subtitle.length > 0
        hasLeading: expansion.leading !== null
        trailing: "icon"
        // Material 2: the expansion row's end padding is that of any row.
        endPadding: 16
        maxWidth: expansion.width
        rightToLeft: expansion.LayoutMirroring.enabled
    }

    ItemDelegate {
        id: header
        objectName: "reflowExpansionHeader"
        Layout.fillWidth: true
        focusPolicy: Qt.StrongFocus
        Accessible.name: expansion.title
        leftPadding: expansion.reflowed ? 8 : 16
        rightPadding: expansion.reflowed ? 8 : 16
        onClicked: {
            expansion.expanded = !expansion.expanded
            expansion.expansionChanged(expansion.expanded)
        }

        contentItem: GridLayout {
            columns: expansion.reflowed ? 1 : 3
            columnSpacing: 16
            rowSpacing: 8

            RowLayout {
                objectName: "reflowHeaderLine"
                visible: expansion.reflowed
                Layout.fillWidth: true
                Loader {
                    active: expansion.reflowed && expansion.leading !== null
                    sourceComponent: expansion.leading
                }
                Item { Layout.fillWidth: true }
                Icon {
                    objectName: "reflowHeaderIcon"
                    name: expansion.expanded ? "expand_less" : "expand_more"
                    font.pixelSize: 22
                    color: Theme.colors.onSurfaceVariant
                }
            }
            Loader {
                active: !expansion.reflowed && expansion.leading !== null
                visible: active
                sourceComponent: expansion.leading
                Layout.minimumWidth: 40
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    objectName: "reflowTitle"
                    Layout.fillWidth: true
                    text: expansion.title
                    // A title in another script still starts where the subtitle does.
                    horizontalAlignment: Text.AlignLeft
                    wrapMode: Text.Wrap
                    font.pixelSize: Math.round(16 * Theme.textScale)
                    color: Theme.textColor
                }
                Label {
                    Layout.fillWidth: true
                    visible: expansion.subtitle.length > 0
                    text: expansion.subtitle
                    horizontalAlignment: Text.AlignLeft
                    wrapMode: Text.Wrap
                    font.pixelSize: Math.round(14 * Theme.textScale)
                    color: Theme.colors.onSurfaceVariant
                }
            }
            Icon {
                objectName: "reflowTrailingIcon"
                visible: !expansion.reflowed
                name: expansion.expanded ? "expand_less" : "expand_more"
                font.pixelSize: 22
                color: Theme.colors.onSurfaceVariant
            }
        }
    }

    ColumnLayout {
        id: childColumn
        objectName: "reflowExpansionChildren"
        visible: expansion.expanded
        Layout.fillWidth: true
        Layout.margins: expansion.childrenPadding
        spacing: 0
    }
}
