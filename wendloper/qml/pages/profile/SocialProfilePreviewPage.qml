import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// "What others see": the draft for everyone or for contacts.
SocialProfileScaffold {
    id: page
    objectName: "socialProfilePreviewPage"
    property var preview
    signal gone()
    frameTitle: preview ? preview.title : ""
    onBack: if (StackView.view) StackView.view.pop()
    Component.onDestruction: gone()

    RowLayout {
        spacing: 8
        Button {
            objectName: "preview-everyone"
            checkable: true
            checked: page.preview && page.preview.everyone
            text: Localization.texts.socialProfileEveryone
            contentItem: IconTextContent { iconName: control.checked ? "check" : "" }
            onClicked: page.preview.setEveryone(true)
        }
        Button {
            objectName: "preview-contacts"
            checkable: true
            checked: page.preview && !page.preview.everyone
            text: Localization.texts.socialProfileContacts
            contentItem: IconTextContent { iconName: control.checked ? "check" : "" }
            onClicked: page.preview.setEveryone(false)
        }
    }
    SocialProfileDisplayView {
        Layout.fillWidth: true
        look: page.preview ? page.preview.display : ({})
        photoBytes: page.preview ? page.preview.photoBytes : ""
        onShowPhoto: page.preview.showPhoto()
    }
}
