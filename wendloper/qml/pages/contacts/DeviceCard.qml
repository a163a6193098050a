import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The row of one peer: compact in the conversation list, full in the nearby people list. A tap
// opens the conversation; the full form has a menu of contact actions.
ItemDelegate {
    id: card
    objectName: "deviceCard"
    Accessible.name: cardModel.name
    focusPolicy: Qt.StrongFocus

    property var device
    property string ownName
    property bool compact: false
    property var preview
    property var lastActivity
    property int unreadCount: 0
    property alias model: cardModel

    padding: compact ? 0 : 8
    leftInset: 0
    rightInset: 0
    topInset: 0
    bottomInset: 0
    background: Rectangle { color: Theme.background }

    DeviceCardModel {
        id: cardModel
        objectName: "deviceCardModel"
        device: card.device
        ownName: card.ownName
        compact: card.compact
        preview: card.preview
        lastActivity: card.lastActivity
        unreadCount: card.unreadCount
    }
    Component.onCompleted: cardModel.begin(card)
    onClicked: cardModel.tap()

    contentItem: RowLayout {
        objectName: "deviceCardRow"
        spacing: 12
        implicitHeight: Math.max(72, column.implicitHeight + 16)

        Item { Layout.preferredWidth: 0 }

        SocialProfileAvatarButton {
            objectName: "deviceCardAvatar"
            device: cardModel.currentDevice
            size: 20
            profileAvailable: cardModel.profileAvailable
            onOpenProfile: cardModel.openProfile()
        }

        ColumnLayout {
            id: column
            Layout.fillWidth: true
            Layout.topMargin: 8
            Layout.bottomMargin: 8
            spacing: 2
            RowLayout {
                spacing: 8
                Layout.fillWidth: true
                StatusIndicator {
                    objectName: "deviceCardStatus"
                    status: cardModel.status
                }
                NicknameText {
                    objectName: "deviceCardName"
                    // A name starts where the row does, whatever its own direction.
                    horizontalAlignment: Localization.rightToLeft ? Text.AlignRight : Text.AlignLeft
                    Layout.fillWidth: true
                    nickname: cardModel.name
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.weight: Font.Bold
                    font.pixelSize: Math.round((card.compact ? 16 : 20) * Theme.textScale)
                    color: Theme.colors.onSurface
                }
                Icon {
                    objectName: "deviceCardVerified"
                    visible: cardModel.verified
                    name: "check"
                    font.pixelSize: 20
                    color: Theme.palette.success
                    ToolTip.visible: verifiedHover.hovered
                    ToolTip.text: Localization.texts.verifiedContact
                    HoverHandler { id: verifiedHover }
                }
            }
            Label {
                objectName: "deviceCardSubtitle"
                Layout.fillWidth: true
                text: cardModel.subtitle
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignLeft
                wrapMode: Text.Wrap
                maximumLineCount: card.compact ? 2 : 100000
                elide: Text.ElideRight
                font.pixelSize: Math.round(12 * Theme.textScale)
                color: Theme.colors.onSurfaceVariant
            }
            RowLayout {
                objectName: "deviceCardDetails"
                visible: !card.compact
                spacing: 8
                GenderMark {
                    objectName: "deviceCardGender"
                    mark: cardModel.genderMark
                }
                Label {
                    objectName: "deviceCardAge"
                    Layout.fillWidth: true
                    visible: cardModel.ageText.length > 0
                    text: cardModel.ageText
                    elide: Text.ElideRight
                    color: Theme.colors.onSurfaceVariant
                }
            }
            Loader {
                objectName: "deviceCardVerification"
                active: !card.compact && !cardModel.verified && cardModel.verificationStatusUrl.toString() !== ""
                visible: status === Loader.Ready
                source: active ? cardModel.verificationStatusUrl : ""
                onLoaded: {
                    if (item.hasOwnProperty("peerId"))
                        item.peerId = cardModel.peerId
                    if (item.hasOwnProperty("compact"))
                        item.compact = false
                }
            }
        }

        RowLayout {
            spacing: 4
            Rectangle {
                objectName: "deviceCardUnread"
                visible: card.unreadCount > 0
                implicitWidth: Math.max(20, unreadLabel.implicitWidth + 10)
                implicitHeight: 20
                radius: 10
                color: Theme.colors.primary
                Accessible.role: Accessible.StaticText
                Accessible.name: cardModel.unreadText
                Label {
                    id: unreadLabel
                    anchors.centerIn: parent
                    text: card.unreadCount
                    color: Theme.colors.onPrimary
                    font.pixelSize: 11
                    Accessible.ignored: true
                }
            }
            Label {
                objectName: "deviceCardActivity"
                visible: card.compact && cardModel.activityText.length > 0
                text: cardModel.activityText
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: 11
                color: Theme.colors.onSurfaceVariant
            }
            ToolButton {
                objectName: "deviceCardMenu"
                visible: !card.compact
                contentItem: Icon { name: "more_vert" }
                Accessible.name: Localization.message("moreOptionsFor", [cardModel.name])
                Layout.preferredWidth: 48
                Layout.preferredHeight: 48
                onClicked: {
                    menuEntries.model = cardModel.menu()
                    actions.openFrom()
                }
                AppMenu {
                    id: actions
                    objectName: "deviceCardMenuPopup"
                    Repeater {
                        id: menuEntries
                        model: []
                        MenuItem {
                            required property string modelData
                            objectName: "deviceCardMenu-" + modelData
                            height: 48
                            text: cardModel.menuLabel(modelData)
                            onTriggered: cardModel.choose(modelData)
                        }
                    }
                }
            }
        }

        Item { Layout.preferredWidth: 4 }
    }
}
