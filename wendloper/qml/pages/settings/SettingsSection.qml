import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// One section of the settings page: a card holding an expansion row, collapsed at first.
Pane {
    id: section
    property string title
    property string glyph
    property alias expanded: tile.expanded
    default property alias rows: tile.content

    Layout.fillWidth: true
    Layout.topMargin: 8
    Layout.bottomMargin: 8
    padding: 0
    // The style draws an elevated card's shadow through layers as large as the card; a card that
    // is not shown (its tab hidden, a page over it) lets them go.
    Material.elevation: visible ? 1 : 0
    Material.background: Theme.colors.surfaceContainerLow

    ReflowExpansionTile {
        id: tile
        objectName: section.objectName + "-tile"
        anchors.left: parent.left
        anchors.right: parent.right
        title: section.title
        leading: Component {
            Icon {
                name: section.glyph
                font.pixelSize: 22
                color: Theme.colors.onSurfaceVariant
                Accessible.ignored: true
            }
        }
    }
}
