import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// A projected profile as its display decision gives it (see SocialProfileDisplayLook).
ColumnLayout {
    id: view
    objectName: "socialProfileDisplay"
    property var look: ({})
    property var photoBytes
    signal showPhoto()
    spacing: 8

    Icon {
        objectName: "socialProfileHiddenIcon"
        visible: !view.look.visible
        Layout.alignment: Qt.AlignHCenter
        name: "visibility_off"
        font.pixelSize: 32
        Accessible.ignored: true
    }
    SocialAvatar {
        visible: !!view.look.visible
        Layout.alignment: Qt.AlignHCenter
        size: 40
        name: view.look.name || ""
        avatarColor: view.look.avatarColor || 1
        avatarSymbol: view.look.avatarSymbol || ""
        personIcon: !!view.look.avatarHidden
    }
    NicknameText {
        objectName: "socialProfileName"
        visible: !!view.look.visible
        Layout.alignment: Qt.AlignHCenter
        nickname: view.look.name || ""
        font.pixelSize: Math.round(22 * Theme.textScale)
    }
    Label {
        objectName: "socialProfileAge"
        visible: (view.look.ageText || "").length > 0
        Layout.alignment: Qt.AlignHCenter
        text: view.look.ageText || ""
    }
    Label {
        visible: (view.look.about || "").length > 0
        text: Localization.texts.socialProfileAbout
        font.weight: Theme.labelLargeWeight
        Accessible.role: Accessible.Heading
    }
    Label {
        objectName: "socialProfileAbout"
        visible: (view.look.about || "").length > 0
        Layout.fillWidth: true
        // Under a mirrored layout the text starts where the page reads, whatever its script.
        Binding on horizontalAlignment {
            when: Localization.rightToLeft
            value: Text.AlignLeft
        }
        text: view.look.about || ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
    }
    Label {
        visible: (view.look.availabilityText || "").length > 0
        text: Localization.texts.socialProfileAvailability
        font.weight: Theme.labelLargeWeight
        Accessible.role: Accessible.Heading
    }
    Label {
        objectName: "socialProfileAvailability"
        visible: (view.look.availabilityText || "").length > 0
        text: view.look.availabilityText || ""
    }
    Label {
        visible: (view.look.interests || []).length > 0
        text: Localization.texts.socialProfileInterests
        font.weight: Theme.labelLargeWeight
        Accessible.role: Accessible.Heading
    }
    Repeater {
        model: view.look.interests || []
        Label { text: modelData }
    }
    Button {
        objectName: "socialProfileShowPhoto"
        visible: !!view.look.showPhotoButton
        flat: true
        Layout.alignment: Qt.AlignHCenter
        text: Localization.texts.socialProfileShowPhoto
        enabled: !view.look.photoLoading
        onClicked: view.showPhoto()
        BusyIndicator {
            visible: !!view.look.photoLoading
            running: visible
            width: 20
            height: 20
            anchors.verticalCenter: parent.verticalCenter
            anchors.right: parent.right
        }
    }
    Item {
        visible: !!view.look.photoShown
        Layout.alignment: Qt.AlignHCenter
        Layout.preferredWidth: Math.min(448, view.width)
        Layout.preferredHeight: Math.min(448, view.width)
        SocialProfilePhoto {
            id: photo
            objectName: "socialProfilePhoto"
            anchors.fill: parent
            bytes: view.photoBytes || ""
            Accessible.role: Accessible.Graphic
            Accessible.name: Localization.texts.socialProfilePhoto
        }
        Label {
            objectName: "socialProfilePhotoFailed"
            anchors.centerIn: parent
            visible: photo.failed
            text: Localization.texts.attachmentUnavailable
        }
        BusyIndicator {
            anchors.centerIn: parent
            width: 48
            height: 48
            visible: photo.decoding
            running: visible
            Accessible.name: Localization.texts.socialProfilePhoto
        }
    }
    Label {
        objectName: "socialProfileEmpty"
        visible: !!view.look.emptyNotice
        Layout.alignment: Qt.AlignHCenter
        text: Localization.texts.socialProfileEmptyProfile
    }
}
