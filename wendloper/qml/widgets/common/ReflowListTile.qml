import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// A list row that stacks its leading and trailing controls around its texts when one word of
// the title or subtitle would not fit beside them. leading and trailing are components;
// trailingKind tells the decision what the trailing control is ("icon", "textButton", "other").
ItemDelegate {
    id: tile
    property string title
    property bool titleIsText: true
    property string subtitle
    property bool hasSubtitle: subtitle.length > 0
    property Component leading: null
    property Component trailing: null
    property string trailingKind: trailing ? "other" : "none"
    property string trailingLabel
    property bool announceTapAsButton: true
    property var contentPadding: null
    property string titleObjectName: "reflowTitle"
    property string subtitleObjectName: "reflowSubtitle"
    property color titleColor: Theme.textColor
    property int subtitleMaximumLines: 0
    property alias reflowed: decision.reflowed
    // The width the decision measures. Later changes reach it one turn after the row's width: the
    // decision sets the paddings and columns, so the implicit width, which a row not yet laid out
    // takes as its width, would otherwise feed back into itself within one evaluation.
    property real decidedWidth: 0
    signal tapped()

    function takeWidth() {
        decidedWidth = width
    }
    onWidthChanged: Qt.callLater(takeWidth)
    Component.onCompleted: takeWidth()

    Layout.fillWidth: true
    highlighted: false
    // A delegate takes no keyboard focus by default; a row is a control of its page.
    focusPolicy: Qt.StrongFocus
    leftPadding: reflowed ? 8 : (contentPadding ? contentPadding.left : 16)
    rightPadding: reflowed ? 8 : (contentPadding ? contentPadding.right : 16)
    topPadding: reflowed ? 8 : (contentPadding ? contentPadding.top : 8)
    bottomPadding: reflowed ? 8 : (contentPadding ? contentPadding.bottom : 8)
    Accessible.role: announceTapAsButton ? Accessible.Button : Accessible.ListItem
    Accessible.name: title
    onClicked: tile.tapped()

    ReflowDecision {
        id: decision
        title: tile.title
        titleIsText: tile.titleIsText
        subtitle: tile.subtitle
        hasSubtitle: tile.hasSubtitle
        hasLeading: tile.leading !== null
        trailing: tile.trailingKind
        trailingLabel: tile.trailingLabel
        maxWidth: tile.decidedWidth
        rightToLeft: tile.mirrored
    }

    contentItem: GridLayout {
        columns: tile.reflowed ? 1 : 3
        columnSpacing: 16
        rowSpacing: 0

        Loader {
            objectName: "reflowLeading"
            active: tile.leading !== null
            visible: active
            sourceComponent: tile.leading
            Layout.minimumWidth: tile.reflowed ? 0 : 40
            Layout.alignment: tile.reflowed ? Qt.AlignLeading : Qt.AlignVCenter
            Layout.bottomMargin: tile.reflowed ? 8 : 0
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                objectName: tile.titleObjectName
                Layout.fillWidth: true
                text: tile.title
                // Titles and subtitles can carry people's own text: never read as markup.
                textFormat: Text.PlainText
                visible: tile.titleIsText
                // Set, so that the layout's mirroring turns it: a text's own direction does not
                // (a Latin or digit-led subtitle would stay on the left in a mirrored row).
                horizontalAlignment: Text.AlignLeft
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(16 * Theme.textScale)
                color: tile.titleColor
                opacity: tile.enabled ? 1 : 0.38
            }
            Label {
                objectName: tile.subtitleObjectName
                Layout.fillWidth: true
                visible: tile.hasSubtitle
                text: tile.subtitle
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignLeft
                wrapMode: Text.Wrap
                maximumLineCount: tile.subtitleMaximumLines > 0 ? tile.subtitleMaximumLines : 100000
                elide: tile.subtitleMaximumLines > 0 ? Text.ElideRight : Text.ElideNone
                font.pixelSize: Math.round(14 * Theme.textScale)
                color: Theme.colors.onSurfaceVariant
                opacity: tile.enabled ? 1 : 0.38
            }
        }
        Loader {
            objectName: "reflowTrailing"
            active: tile.trailing !== null
            visible: active
            sourceComponent: tile.trailing
            Layout.alignment: tile.reflowed ? Qt.AlignTrailing : Qt.AlignVCenter
        }
    }
}
