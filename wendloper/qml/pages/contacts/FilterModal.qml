import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The sort-and-filter sheet of the nearby people list. Every choice applies at once; Apply only
// closes the sheet.
Drawer {
    id: sheet
    Overlay.modal: ModalScrim {}
    font.capitalization: Font.MixedCase
    objectName: "filterModal"
    edge: Qt.BottomEdge
    width: parent ? Math.min(parent.width, 640) : 400
    x: parent ? (parent.width - width) / 2 : 0
    height: content.implicitHeight + 32
    property alias model: filterModel
    // Drawn here: the style's elevated sheet does not render offscreen and shows the page through.
    background: Rectangle {
        color: Theme.colors.surface
        radius: 16
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 16; color: parent.color }
    }

    FilterModalModel {
        id: filterModel
        objectName: "filterModel"
    }
    Component.onCompleted: filterModel.begin()

    // SortCriteria: 1 ageAsc, 2 ageDesc, 3 nameAsc, 4 nameDesc; DeviceStatus: 0 all, 1 online,
    // 2 nearby; DeviceType: 0 all, 1 trusted, 2 blacklisted.
    component SortRow: RowLayout {
        property string label
        property int ascending
        property int descending
        property string name
        Label {
            Layout.fillWidth: true
            text: parent.label
        }
        ToolButton {
            objectName: "sort-" + parent.name + "-asc"
            contentItem: Icon { name: "arrow_upward" }
            Accessible.name: ToolTip.text
            readonly property bool current: filterModel.sortCriteria === parent.ascending
            Material.foreground: current ? Theme.colors.primary : Theme.colors.onSurfaceVariant
            ToolTip.text: Localization.texts.sortAscending
            onClicked: filterModel.applySort(parent.ascending)
        }
        ToolButton {
            objectName: "sort-" + parent.name + "-desc"
            contentItem: Icon { name: "arrow_downward" }
            Accessible.name: ToolTip.text
            readonly property bool current: filterModel.sortCriteria === parent.descending
            Material.foreground: current ? Theme.colors.primary : Theme.colors.onSurfaceVariant
            ToolTip.text: Localization.texts.sortDescending
            onClicked: filterModel.applySort(parent.descending)
        }
    }

    component Chip: Button {
        id: chip
        checkable: true
        flat: !checked
        highlighted: checked
        font.pixelSize: 13
        // Drawn here: the style's raised button does not render offscreen, and its flat one
        // underlines a checked chip.
        background: Rectangle {
            implicitHeight: 32
            radius: 8
            color: chip.checked ? Theme.colors.secondaryContainer : "transparent"
            border.width: chip.checked ? 0 : 1
            border.color: Theme.colors.outline
        }
        contentItem: Label {
            text: chip.text
            font: chip.font
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            color: chip.checked ? Theme.colors.onSecondaryContainer : Theme.textColor
        }
    }

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 16
        spacing: 4

        Label {
            text: Localization.texts.sort_and_filter_title
            font.pixelSize: Math.round(22 * Theme.textScale)
        }
        Item { Layout.preferredHeight: 16 }
        Label {
            text: Localization.texts.sort_by_title
            font.pixelSize: Math.round(16 * Theme.textScale)
            font.weight: Font.Medium
        }
        SortRow {
            Layout.fillWidth: true
            name: "age"
            label: Localization.texts.sort_by_age
            ascending: 1
            descending: 2
        }
        SortRow {
            Layout.fillWidth: true
            name: "name"
            label: Localization.texts.sort_by_name
            ascending: 3
            descending: 4
        }
        MenuSeparator { Layout.fillWidth: true }
        Label {
            text: Localization.texts.filter_by_title
            font.pixelSize: Math.round(16 * Theme.textScale)
            font.weight: Font.Medium
        }
        Label { text: Localization.texts.filter_status_title }
        Flow {
            Layout.fillWidth: true
            spacing: 8
            Repeater {
                model: [{ value: 1, key: "filter_online" }, { value: 2, key: "filter_nearby" }]
                Chip {
                    required property var modelData
                    objectName: "status-" + modelData.value
                    text: Localization.texts[modelData.key]
                    checked: filterModel.statusFilter === modelData.value
                    onToggled: {
                        filterModel.statusChip(modelData.value, checked)
                        checked = Qt.binding(function () { return filterModel.statusFilter === modelData.value })
                    }
                }
            }
        }
        Label { text: Localization.texts.filter_type_title }
        Flow {
            Layout.fillWidth: true
            spacing: 8
            Repeater {
                model: [{ value: 0, key: "filter_all" }, { value: 1, key: "filter_trusted" },
                        { value: 2, key: "filter_blacklisted" }]
                Chip {
                    required property var modelData
                    objectName: "type-" + modelData.value
                    text: Localization.texts[modelData.key]
                    checked: filterModel.typeFilter === modelData.value
                    onToggled: {
                        filterModel.typeChip(modelData.value, checked)
                        // A chip follows the controller, not the tap.
                        checked = Qt.binding(function () { return filterModel.typeFilter === modelData.value })
                    }
                }
            }
        }
        Item { Layout.preferredHeight: 16 }
        Label { text: Localization.texts.filter_gender_title }
        Flow {
            Layout.fillWidth: true
            spacing: 8
            Repeater {
                model: [{ value: "male", key: "gender_male" }, { value: "female", key: "gender_female" },
                        { value: "other", key: "gender_other" }, { value: "unspecified", key: "profileUnspecified" }]
                Chip {
                    required property var modelData
                    objectName: "gender-" + modelData.value
                    text: Localization.texts[modelData.key]
                    checked: filterModel.genderFilter.indexOf(modelData.value) >= 0
                    onToggled: {
                        filterModel.toggleGender(modelData.value)
                        checked = Qt.binding(function () { return filterModel.genderFilter.indexOf(modelData.value) >= 0 })
                    }
                }
            }
        }
        Item { Layout.preferredHeight: 24 }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            spacing: 8
            Button {
                objectName: "filterReset"
                flat: true
                text: Localization.texts.reset_button
                onClicked: filterModel.reset()
            }
            FilledButton {
                objectName: "filterApply"
                text: Localization.texts.apply_button
                onClicked: sheet.close()
            }
        }
    }
}
