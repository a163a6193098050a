import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// Connection health: the live figures of the links and routes, then the field test recorder.
// Every decision is the page model's.
Page {
    id: page
    objectName: "diagnosticsPage"
    property alias model: pageModel
    property var result
    title: Localization.texts.diagnosticsTitle

    DiagnosticsPageModel {
        id: pageModel
        objectName: "diagnosticsModel"
    }
    Component.onCompleted: pageModel.setWidth(column.width)
    Component.onDestruction: pageModel.close()

    background: Rectangle { color: Theme.background }

    header: ToolBar {
        Material.background: Theme.colors.surface
        Material.foreground: Theme.textColor
        RowLayout {
            anchors.fill: parent
            ToolButton {
                objectName: "diagnosticsBack"
                contentItem: Icon { name: "arrow_back"; directional: true }
                Accessible.name: Localization.texts.close
                onClicked: page.StackView.view ? page.StackView.view.pop() : undefined
            }
            Label {
                Layout.fillWidth: true
                text: page.title
                font.pixelSize: Math.round(20 * Theme.textScale)
                elide: Text.ElideRight
            }
        }
    }

    component FigureTile: Pane {
        id: tile
        property string icon
        property string label
        property string number
        width: pageModel.tileWidth
        padding: 16
        Material.elevation: 1
        Material.background: Theme.colors.surfaceContainerLow
        RowLayout {
            anchors.fill: parent
            spacing: 12
            Icon {
                name: tile.icon
                font.pixelSize: 24
                color: Theme.colors.primary
                Accessible.ignored: true
            }
            Label {
                Layout.fillWidth: true
                text: tile.label
                wrapMode: Text.Wrap
                color: Theme.textColor
            }
            Label {
                objectName: tile.objectName + "-number"
                text: tile.number
                font.pixelSize: Math.round(22 * Theme.textScale)
                font.weight: Font.Medium
                color: Theme.textColor
            }
        }
    }

    Flickable {
        id: scroller
        objectName: "diagnosticsScroll"
        anchors.fill: parent
        contentHeight: column.implicitHeight + 32
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(scroller.width, 900)
            x: (scroller.width - width) / 2
            y: 16
            spacing: 12
            onWidthChanged: pageModel.setWidth(width)

            Label {
                objectName: "diagnosticsHint"
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                text: Localization.texts.diagnosticsHint
                wrapMode: Text.Wrap
                color: Theme.colors.onSurfaceVariant
            }

            Flow {
                objectName: "diagnosticsTiles"
                Layout.fillWidth: true
                spacing: 12
                FigureTile {
                    objectName: "diagnostic-bluetooth"
                    icon: "bluetooth"
                    label: Localization.texts.bluetoothLabel
                    number: pageModel.bluetooth
                }
                FigureTile {
                    objectName: "diagnostic-wifi"
                    icon: "pie_chart"
                    label: Localization.texts.localWifiLabel
                    number: pageModel.localWifi
                }
                FigureTile {
                    objectName: "diagnostic-neighbours"
                    icon: "mood"
                    label: Localization.texts.diagnosticNeighbours
                    number: pageModel.neighbours
                }
                FigureTile {
                    objectName: "diagnostic-relayed"
                    icon: "hexagon"
                    label: Localization.texts.diagnosticRelayed
                    number: pageModel.relayed
                }
                FigureTile {
                    objectName: "diagnostic-queue"
                    icon: "timer"
                    label: Localization.texts.diagnosticQueue
                    number: pageModel.queue
                }
            }

            Label {
                objectName: "fieldTestTitle"
                Layout.fillWidth: true
                Layout.topMargin: 12
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                text: Localization.texts.fieldTestTitle
                font.pixelSize: Math.round(18 * Theme.textScale)
                font.weight: Font.Medium
                color: Theme.textColor
            }
            Label {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                text: Localization.texts.fieldTestPrivacy
                wrapMode: Text.Wrap
                color: Theme.colors.onSurfaceVariant
            }

            Flow {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                spacing: 8
                Button {
                    objectName: "field-toggle"
                    highlighted: true
                    Material.elevation: 0
                    enabled: pageModel.toggleEnabled
                    text: pageModel.toggleText
                    contentItem: IconTextContent {
                        iconName: pageModel.toggleIcon === "stop" ? "stop" : "play_arrow"
                        color: parent.enabled ? parent.Material.primaryHighlightedTextColor : parent.Material.hintTextColor
                    }
                    onClicked: pageModel.toggle()
                }
                Button {
                    objectName: "field-export"
                    flat: false
                    Material.elevation: 0
                    enabled: pageModel.exportEnabled
                    text: pageModel.exportBusy ? "" : Localization.texts.fieldTestExport
                    contentItem: IconTextContent { iconName: pageModel.exportBusy ? "" : "download" }
                    Accessible.name: Localization.texts.fieldTestExport
                    onClicked: pageModel.exportTest()
                    BusyIndicator {
                        objectName: "field-export-progress"
                        anchors.centerIn: parent
                        width: 24
                        height: 24
                        visible: pageModel.exportBusy
                        running: visible
                    }
                }
                Button {
                    objectName: "field-reset"
                    flat: true
                    enabled: pageModel.resetEnabled
                    text: Localization.texts.reset_button
                    onClicked: pageModel.reset()
                }
            }

            Label {
                objectName: "fieldTestBytes"
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                // Aligned at the start of the line and read right to left in a mirrored layout, even
                // when the line begins with Latin letters ("BLE (ATT)").
                horizontalAlignment: Text.AlignLeft
                text: (page.LayoutMirroring.enabled ? "\u200f" : "") + pageModel.bytesLine
                wrapMode: Text.Wrap
                color: Theme.textColor
            }
            Label {
                objectName: "fieldTestDelivery"
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                horizontalAlignment: Text.AlignLeft
                text: (page.LayoutMirroring.enabled ? "\u200f" : "") + pageModel.deliveryLine
                wrapMode: Text.Wrap
                color: Theme.textColor
            }
            Label {
                objectName: "fieldTestBattery"
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                horizontalAlignment: Text.AlignLeft
                text: (page.LayoutMirroring.enabled ? "\u200f" : "") + pageModel.batteryLine
                wrapMode: Text.Wrap
                color: Theme.textColor
            }
        }
    }
}
