import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// A settings-like page that shows the theme's roles: the appearance row, a card, buttons, a
// switch, the palette's meaning colours and the user's own bubble.
Page {
    id: page
    objectName: "themeSamplePage"
    width: 480
    height: 640
    LayoutMirroring.enabled: Localization.rightToLeft
    LayoutMirroring.childrenInherit: true
    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.accent: Theme.colors.primary
    Material.primary: Theme.colors.primary
    Material.background: Theme.background
    Material.foreground: Theme.textColor

    background: Rectangle { color: Theme.background }

    header: ToolBar {
        Material.background: Theme.colors.surface
        Material.foreground: Theme.colors.onSurface
        Label {
            objectName: "pageTitle"
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            text: Localization.texts.appearanceTitle
            font.pixelSize: 20
            horizontalAlignment: Text.AlignLeft
            verticalAlignment: Text.AlignVCenter
            color: Theme.colors.onSurface
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: tile.implicitHeight
            radius: Theme.cardRadius
            color: Theme.colors.surface
            border.color: Theme.colors.outlineVariant
            AppearanceTile {
                id: tile
                anchors.left: parent.left
                anchors.right: parent.right
            }
        }

        Rectangle {
            objectName: "sampleCard"
            Layout.fillWidth: true
            implicitHeight: cardContent.implicitHeight + 32
            radius: Theme.cardRadius
            color: Theme.colors.surfaceContainerHighest
            ColumnLayout {
                id: cardContent
                anchors.fill: parent
                anchors.margins: 16
                Label {
                    text: Localization.texts.appearanceHighContrast
                    font.weight: Theme.labelLargeWeight
                    color: Theme.textColor
                }
                Label {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: Localization.texts.appearanceSaveFailed
                    color: Theme.colors.onSurfaceVariant
                }
                RowLayout {
                    spacing: 8
                    Button {
                        id: raised
                        text: Localization.texts.retryAction
                        background: Rectangle {
                            implicitWidth: 88
                            implicitHeight: 40
                            radius: Theme.buttonRadius
                            color: Theme.colors.primary
                        }
                        contentItem: Label {
                            text: raised.text
                            font.weight: Theme.labelLargeWeight
                            color: Theme.colors.onPrimary
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                        }
                    }
                    Button {
                        text: Localization.texts.appearanceDark
                        flat: true
                    }
                    Switch { checked: true }
                }
            }
        }

        RowLayout {
            spacing: 8
            Repeater {
                model: ["success", "warning", "emergency"]
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: 40
                    radius: 8
                    color: Theme.palette[modelData]
                    Label {
                        anchors.centerIn: parent
                        text: modelData
                        color: modelData === "emergency" ? Theme.palette.onEmergency : (Theme.dark ? "black" : "white")
                    }
                }
            }
        }

        Rectangle {
            objectName: "sentBubble"
            Layout.alignment: Qt.AlignRight
            implicitWidth: bubbleText.implicitWidth + 24
            implicitHeight: bubbleText.implicitHeight + 16
            radius: 16
            color: Theme.palette.sentBubble
            Label {
                id: bubbleText
                anchors.centerIn: parent
                text: Localization.texts.appearanceLight + " · " + Localization.texts.appearanceAutomatic
                color: Theme.palette.onSentBubble
            }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: errorText.implicitHeight + 16
            radius: 8
            color: Theme.colors.errorContainer
            Label {
                id: errorText
                anchors.fill: parent
                anchors.margins: 8
                wrapMode: Text.Wrap
                text: Localization.texts.error_database
                color: Theme.colors.onErrorContainer
            }
        }

        Item { Layout.fillHeight: true }
    }
}
