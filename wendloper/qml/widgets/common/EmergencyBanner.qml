import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// One announcement above the screen: an icon, the text and the actions. The SOS style is white on
// the palette's emergency red in both themes; the other uses the scheme's error-container colours.
// With a large text scale on a narrow window the text scrolls within 30 % of the window's height
// and the actions go below it.
Rectangle {
    id: banner
    property string identifier
    property string text
    property string icon: "warning"
    // Buttons placed at the end.
    default property alias actions: actionRow.data
    property bool sosStyle: false
    // The window's height, for the large-text scroll limit.
    property real screenHeight: Window.height > 0 ? Window.height : 800
    property real screenWidth: Window.width > 0 ? Window.width : width

    readonly property color foreground: sosStyle ? Theme.palette.onEmergency
                                                 : (Theme.colors.onErrorContainer || Theme.colors.onError)
    readonly property bool largeText: 14 * Theme.textScale > 28 && screenWidth < 600

    color: sosStyle ? Theme.palette.emergency : (Theme.colors.errorContainer || Theme.colors.error)
    implicitHeight: content.implicitHeight + 16
    Accessible.ignored: false

    ColumnLayout {
        id: content
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: 8 }
        spacing: 4

        Flickable {
            id: scroller
            objectName: "emergencyBannerScroll"
            Layout.fillWidth: true
            Layout.preferredHeight: banner.largeText ? Math.min(textRow.implicitHeight, banner.screenHeight * 0.3)
                                                     : textRow.implicitHeight
            contentWidth: width
            contentHeight: textRow.implicitHeight
            interactive: banner.largeText && contentHeight > height
            clip: true
            boundsBehavior: Flickable.StopAtBounds

            RowLayout {
                id: textRow
                width: scroller.width
                spacing: 12
                Icon {
                    name: banner.icon
                    color: banner.foreground
                    font.pixelSize: Math.round(22 * Theme.textScale)
                    Accessible.ignored: true
                    Layout.alignment: Qt.AlignVCenter
                }
                Label {
                    id: message
                    objectName: "emergency-announcement-" + banner.identifier
                    Layout.fillWidth: true
                    text: banner.text
                    color: banner.foreground
                    font.weight: Font.DemiBold
                    font.pixelSize: Math.round(14 * Theme.textScale)
                    wrapMode: Text.Wrap
                    maximumLineCount: banner.largeText ? 100000 : 2
                    elide: banner.largeText ? Text.ElideNone : Text.ElideRight
                    horizontalAlignment: Text.AlignLeft
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: text
                }
                // The actions in the same row, in the normal layout.
                Item {
                    id: inlineSlot
                    visible: !banner.largeText
                    implicitWidth: visible ? actionRow.implicitWidth : 0
                    implicitHeight: visible ? actionRow.implicitHeight : 0
                    Layout.alignment: Qt.AlignVCenter
                }
            }
        }
        // The actions below the text, aligned to the end, in the large-text layout.
        Item {
            id: belowSlot
            visible: banner.largeText
            Layout.alignment: Qt.AlignRight
            implicitWidth: actionRow.implicitWidth
            implicitHeight: visible ? actionRow.implicitHeight : 0
        }
    }

    RowLayout {
        id: actionRow
        objectName: "emergencyBannerActions"
        parent: banner.largeText ? belowSlot : inlineSlot
        anchors.fill: parent
        spacing: 0
    }
}
