import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The Around me tab: People (the people nearby with their filters) or Messages (the public
// area). Both sections stay alive; only the selected one shows. Every decision is the model's.
Page {
    id: page
    objectName: "aroundMePage"
    Accessible.name: Localization.texts.areaTitle
    property bool compact: false
    property bool active: true
    property alias model: around

    background: Rectangle { color: Theme.background }

    AroundMePageModel {
        id: around
        objectName: "aroundMeModel"
        compact: page.compact
        screenHeight: page.Window.height
        keyboardInset: Qt.inputMethod.keyboardRectangle.height
        onFocusReleased: if (page.Window.activeFocusItem) page.Window.activeFocusItem.focus = false
    }

    header: ToolBar {
        objectName: "around-me-selector"
        visible: around.selectorShown
        height: visible ? 56 : 0
        Material.background: Theme.colors.surface
        Material.elevation: 0
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 12
            anchors.rightMargin: 12
            spacing: 8
            Row {
                spacing: 0
                Repeater {
                    model: [
                        { index: 0, icon: "group", label: Localization.texts.areaPeople },
                        { index: 1, icon: "chat", label: Localization.texts.areaMessages }
                    ]
                    delegate: Button {
                        objectName: "around-me-section-" + modelData.index
                        checkable: true
                        checked: around.section === modelData.index
                        // Flat, so the style's bar under each part marks the chosen one in the accent colour.
                        flat: true
                        text: modelData.label
                        contentItem: IconTextContent { iconName: modelData.icon }
                        onClicked: around.select(modelData.index)
                    }
                }
            }
            Item { Layout.fillWidth: true }
            ToolButton {
                objectName: "around-me-reset"
                visible: around.resetShown
                contentItem: Icon { name: "undo" }
                font.pixelSize: 20
                ToolTip.text: Localization.texts.reset_button
                ToolTip.visible: hovered
                Accessible.name: Localization.texts.reset_button
                onClicked: around.resetFilters()
            }
            ToolButton {
                objectName: "around-me-filter"
                visible: around.filtersShown
                contentItem: Icon { name: "menu" }
                font.pixelSize: 20
                ToolTip.text: Localization.texts.sort_and_filter_title
                ToolTip.visible: hovered
                Accessible.name: Localization.texts.sort_and_filter_title
                onClicked: filters.open()
            }
        }
    }

    StackLayout {
        anchors.fill: parent
        currentIndex: around.section

        Item {
            objectName: "around-me-people"
            Label {
                objectName: "around-me-restricted"
                visible: around.restrictedHint
                anchors.centerIn: parent
                width: Math.min(parent.width - 48, 560)
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                text: Localization.texts.inPersonContactsOnlyHint
                color: Theme.colors.onSurfaceVariant
            }
            MessengerBody {
                objectName: "around-me-people-list"
                visible: !around.restrictedHint
                anchors.top: parent.top
                anchors.bottom: parent.bottom
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(parent.width, 900)
                nearbyOnly: true
                active: page.active && around.peopleShown
            }
        }
        Loader {
            objectName: "around-me-messages"
            source: "qrc:/Wendloper/qml/pages/area/PublicAreaPage.qml"
            onLoaded: {
                item.embedded = true
                item.compact = Qt.binding(function () { return around.areaCompact })
            }
        }
    }

    FilterModal {
        id: filters
        parent: page.Overlay.overlay
        width: parent ? Math.min(parent.width, 600) : 400
    }
}
