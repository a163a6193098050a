import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// A drop-down choice across the row: its label above, the current value, and the entries given
// as maps of value and catalogue key. chosen() tells the value picked.
ColumnLayout {
    id: choice
    property string label
    property var choices: []
    property var value
    signal chosen(var value)

    Layout.fillWidth: true
    Layout.leftMargin: 16
    Layout.rightMargin: 16
    Layout.topMargin: 8
    Layout.bottomMargin: 8
    spacing: 4

    Label {
        text: choice.label
        color: Theme.colors.onSurfaceVariant
        font.pixelSize: Math.round(12 * Theme.textScale)
    }
    ComboBox {
        id: box
        objectName: choice.objectName + "-box"
        Layout.fillWidth: true
        Accessible.name: choice.label
        model: choice.choices.map(function (entry) { return Localization.texts[entry.key] || "" })
        currentIndex: {
            for (let i = 0; i < choice.choices.length; ++i) {
                if (choice.choices[i].value === choice.value)
                    return i
            }
            return -1
        }
        onActivated: function (index) { choice.chosen(choice.choices[index].value) }
        // A glyph rather than the style's image, which would stay in the process-wide pixmap cache.
        indicator: Icon {
            x: box.mirrored ? box.leftPadding : box.width - width - box.rightPadding
            y: box.topPadding + (box.availableHeight - height) / 2
            name: "expand_more"
            font.pixelSize: 18
            color: Theme.colors.onSurfaceVariant
            Accessible.ignored: true
        }
    }
}
