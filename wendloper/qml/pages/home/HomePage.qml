import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The main page once onboarding is done: the selected tab's page under its title, the
// navigation rail or bottom bar when there is more than one tab, and the "New" button on Chats.
// Every decision is the page model's.
Page {
    id: page
    objectName: "devicesPage"
    // The page reads as the tab it shows.
    Accessible.name: Localization.texts[home.titleKey] || ""

    // Whether the page's route is the top one (the root tells it; a page without a route is).
    property bool routeOnTop: true
    // Pages of the tabs after Chats, by tab index; a tab is created when first selected.
    property var tabPages: ({ 1: aroundMeTab, 2: emergencyTab, 3: settingsTab })
    property alias model: home

    HomePageModel {
        id: home
        objectName: "homeModel"
        page: page
        routeOnTop: page.routeOnTop
        onNewConversationSheetRequested: sheet.open()
    }

    Component.onCompleted: {
        home.setAvailableTabs(Object.keys(page.tabPages).map(Number))
        home.setWidth(page.width)
        home.setTextScale(Theme.textScale)
        home.setKeyboardInset(Qt.inputMethod.keyboardRectangle.height)
    }
    Component.onDestruction: home.close()
    onWidthChanged: home.setWidth(page.width)
    Connections {
        target: Theme
        function onTextScaleChanged() { home.setTextScale(Theme.textScale) }
    }
    Connections {
        target: Qt.inputMethod
        function onKeyboardRectangleChanged() { home.setKeyboardInset(Qt.inputMethod.keyboardRectangle.height) }
    }

    Keys.onReleased: function (event) {
        if (event.key === Qt.Key_Back && !home.back())
            event.accepted = true
    }

    background: Rectangle { color: Theme.background }

    header: ToolBar {
        objectName: "home-title-bar"
        visible: home.titleShown
        height: visible ? 64 : 0
        Material.background: Theme.colors.surface
        Material.foreground: Theme.textColor
        Material.elevation: 0
        Label {
            objectName: "home-title"
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16 + sosButton.width + 8 + (arrivalButton.visible ? arrivalButton.width + 4 : 0)
                                 + (momentsButton.visible ? momentsButton.width + 4 : 0)
            verticalAlignment: Text.AlignVCenter
            text: Localization.texts[home.titleKey] || ""
            elide: Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: 22
            color: Theme.textColor
        }
        // The moments pages, while the moment feature is installed.
        MomentsLauncher {
            id: momentsLauncher
            objectName: "home-moments-launcher"
        }
        ToolButton {
            id: momentsButton
            objectName: "home-moments"
            anchors.right: arrivalButton.visible ? arrivalButton.left : sosButton.left
            anchors.rightMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            visible: momentsLauncher.available
            contentItem: Icon { name: "auto_awesome" }
            font.pixelSize: 22
            ToolTip.text: Localization.texts.momentsTitle
            ToolTip.visible: hovered || visualFocus
            Accessible.name: Localization.texts.momentsTitle
            onClicked: momentsLauncher.open()
        }
        // The arrival check-ins page: the own trip and the trips others entrusted to this device.
        ArrivalPageLauncher {
            id: arrivalLauncher
            objectName: "home-arrival-launcher"
        }
        ToolButton {
            id: arrivalButton
            objectName: "home-arrival"
            anchors.right: sosButton.left
            anchors.rightMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            visible: arrivalLauncher.available
            contentItem: Icon { name: "timer" }
            font.pixelSize: 22
            ToolTip.text: Localization.texts.arrivalTitle
            ToolTip.visible: hovered || visualFocus
            Accessible.name: Localization.texts.arrivalTitle
            onClicked: arrivalLauncher.open()
        }
        // SOS, always there; usable while communication is allowed.
        SosComposerLauncher {
            id: sosLauncher
            objectName: "home-sos-launcher"
        }
        Button {
            id: sosButton
            objectName: "home-sos"
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            implicitWidth: Math.max(48, contentItem.implicitWidth + 24)
            implicitHeight: 48
            enabled: sosLauncher.available
            text: "SOS"
            ToolTip.text: Localization.texts.sosSend
            ToolTip.visible: hovered || visualFocus
            Accessible.name: Localization.texts.sosSend
            onClicked: sosLauncher.open()
            contentItem: Label {
                text: sosButton.text
                font.pixelSize: 16
                font.weight: Font.Bold
                color: Theme.palette.onEmergency
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            background: Rectangle {
                radius: Theme.buttonRadius
                color: Theme.palette.emergency
                opacity: sosButton.enabled ? (sosButton.down ? 0.85 : 1.0) : 0.38
            }
        }
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Flickable {
            id: rail
            objectName: "home-rail"
            // Wide enough that every locale's longest rail word fits on its line.
            readonly property int railWidth: 120
            Layout.fillHeight: true
            Layout.preferredWidth: railWidth
            visible: home.railShown
            contentHeight: railColumn.implicitHeight
            clip: true
            Column {
                id: railColumn
                width: rail.railWidth
                topPadding: 8
                spacing: 4
                Repeater {
                    model: home.tabs
                    delegate: HomeTabButton {
                        width: railColumn.width
                        tab: modelData
                        selected: modelData.index === home.selectedIndex
                        keyPrefix: "rail-"
                        onChosen: home.select(modelData.index)
                    }
                }
            }
        }

        Rectangle {
            Layout.fillHeight: true
            Layout.preferredWidth: 1
            visible: home.railShown
            color: Theme.colors.outline
            opacity: 0.3
        }

        StackLayout {
            objectName: "home-tabs"
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: Math.max(0, home.selectedSlot)

            Item {
                objectName: "home-slot-0"
                MessengerBody {
                    objectName: "conversation-list"
                    anchors.top: parent.top
                    anchors.bottom: parent.bottom
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: Math.min(parent.width, 900)
                    nearbyOnly: false
                    active: home.selectedIndex === 0
                }
            }

            Repeater {
                model: home.extraTabs
                delegate: Loader {
                    objectName: "home-slot-" + modelData
                    active: home.visited(modelData, home.selectedIndex)
                    // A kept tab that is not the selected one is disabled, so that its controls let
                    // go of their shadows' offscreen layers until it is selected again.
                    enabled: home.selectedIndex === modelData
                    sourceComponent: page.tabPages[modelData] || null
                }
            }
        }
    }

    footer: Pane {
        objectName: "home-bottom-bar"
        visible: home.barShown
        height: visible ? home.barHeight : 0
        padding: 0
        Material.background: Theme.colors.surfaceContainerLow
        RowLayout {
            anchors.fill: parent
            spacing: 0
            Repeater {
                model: home.tabs
                delegate: HomeTabButton {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    tab: modelData
                    selected: modelData.index === home.selectedIndex
                    onChosen: home.select(modelData.index)
                }
            }
        }
    }

    RoundButton {
        id: newButton
        objectName: "home-new"
        visible: home.newShown
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        height: 56
        radius: 16
        leftPadding: 16
        rightPadding: 20
        text: Localization.texts.newConversation
        ToolTip.text: Localization.texts.newConversation
        ToolTip.visible: hovered
        Material.elevation: hovered ? 2 : 0
        font.weight: Font.Medium
        contentItem: IconTextContent {
            iconName: "add"
            color: Theme.colors.onPrimary
        }
        background: Rectangle {
            radius: 16
            color: Theme.colors.primary
        }
        onClicked: home.openNewConversation()
    }

    NewConversationSheet {
        id: sheet
        groupsShown: home.groupCreationShown
        onClosedWith: function (choice) { home.newConversationClosed(choice) }
    }

    Component {
        id: aroundMeTab
        AroundMePage {
            objectName: "around-me-tab"
            compact: Qt.inputMethod.visible && Qt.inputMethod.keyboardRectangle.height > 0
            active: home.selectedIndex === 1 && page.routeOnTop
        }
    }

    Component {
        id: emergencyTab
        EmergencyPage {
            objectName: "emergency-tab"
        }
    }

    Component {
        id: settingsTab
        SettingsPage {
            objectName: "settings-tab"
            embedded: true
            active: home.selectedIndex === 3 && page.routeOnTop
        }
    }
}
