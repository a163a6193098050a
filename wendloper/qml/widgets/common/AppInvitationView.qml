import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The app invitation page's body: the error line, then the added contact, the pairing cards, the
// reading form or the shown invitation, the close button and the progress ring. Every decision is
// the page model's (decideAppInvitationView).
ColumnLayout {
    id: view
    property AppInvitationPageModel model
    Layout.fillWidth: true
    Layout.maximumWidth: 720
    Layout.alignment: Qt.AlignHCenter
    spacing: 8

    // 1. The error line.
    Label {
        objectName: "app-invite-error"
        visible: view.model.error.length > 0
        Layout.fillWidth: true
        Layout.bottomMargin: 8
        text: view.model.error
        wrapMode: Text.Wrap
        color: Theme.colors.error
        horizontalAlignment: Text.AlignHCenter
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }

    // 2a. The added contact.
    ColumnLayout {
        objectName: "app-invite-added"
        visible: view.model.addedShown
        Layout.fillWidth: true
        spacing: 0
        Icon {
            Layout.alignment: Qt.AlignHCenter
            name: "check"
            font.pixelSize: 48
            color: Theme.colors.primary
            Accessible.ignored: true
        }
        Label {
            objectName: "app-invite-added-title"
            Layout.topMargin: 16
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: Localization.texts.inPersonAdded
            font.pixelSize: Math.round(22 * Theme.textScale)
            wrapMode: Text.Wrap
            color: Theme.textColor
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
        NicknameText {
            objectName: "app-invite-added-name"
            Layout.topMargin: 8
            Layout.fillWidth: true
            nickname: view.model.contactName
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            color: Theme.textColor
        }
        FilledButton {
            objectName: "app-invite-added-close"
            Layout.topMargin: 24
            Layout.alignment: Qt.AlignHCenter
            text: Localization.texts.close
            onClicked: view.model.tapLeave()
        }
    }

    // 2b. The pairing request.
    Repeater {
        model: view.model.requests
        delegate: PairingCard {
            id: card
            required property var modelData
            objectName: "app-invite-pairing-" + modelData.index
            Layout.fillWidth: true
            request: modelData
            Component.onCompleted: view.model.attachCard(card.model)
        }
    }

    // 2c. The reading form.
    ColumnLayout {
        objectName: "app-invite-form"
        visible: view.model.readingShown
        Layout.fillWidth: true
        spacing: 8
        Label {
            Layout.fillWidth: true
            text: Localization.texts.appInviteLabel
            color: Theme.colors.onSurfaceVariant
            Accessible.ignored: true
        }
        TextField {
            id: field
            objectName: "app-invite-input"
            Layout.fillWidth: true
            enabled: view.model.fieldEnabled
            text: view.model.text
            inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
            // The invitation text is an address: always left to right.
            LayoutMirroring.enabled: false
            horizontalAlignment: TextInput.AlignLeft
            leftPadding: 12
            rightPadding: 12
            // Outlined.
            background: Rectangle {
                implicitHeight: 48
                radius: 4
                color: "transparent"
                border.width: field.activeFocus ? 2 : 1
                border.color: field.activeFocus ? Theme.colors.primary : Theme.colors.outline
            }
            Accessible.name: Localization.texts.appInviteLabel
            onTextEdited: view.model.editText(text)
        }
        FilledButton {
            objectName: "app-invite-join"
            Layout.fillWidth: true
            enabled: view.model.joinEnabled
            text: Localization.texts.connectionJoin
            onClicked: view.model.tapJoin()
        }
        Button {
            objectName: "app-invite-camera"
            visible: view.model.cameraShown
            Layout.fillWidth: true
            flat: true
            enabled: view.model.controlsEnabled
            text: Localization.texts.cameraAction
            contentItem: IconTextContent { iconName: "tag" }
            onClicked: view.model.tapCamera()
        }
        Button {
            objectName: "app-invite-gallery"
            visible: view.model.galleryShown
            Layout.fillWidth: true
            flat: true
            enabled: view.model.controlsEnabled
            text: Localization.texts.galleryAction
            contentItem: IconTextContent { iconName: "image" }
            onClicked: view.model.tapGallery()
        }
        Label {
            objectName: "app-invite-read-hint"
            Layout.fillWidth: true
            text: view.model.readHint
            wrapMode: Text.Wrap
            color: Theme.colors.onSurfaceVariant
        }
        Button {
            objectName: "app-invite-share"
            Layout.alignment: Qt.AlignHCenter
            flat: true
            enabled: view.model.controlsEnabled
            text: Localization.texts.appInviteTitle
            onClicked: view.model.tapShare()
        }
    }

    // 2d. The shown invitation, or the stopped state.
    ColumnLayout {
        objectName: "app-invite-showing"
        visible: view.model.showingShown
        Layout.fillWidth: true
        spacing: 16
        AppSharingQrView {
            id: qrBox
            objectName: "app-invite-qr"
            visible: view.model.qrShown
            Layout.fillWidth: true
            Layout.preferredHeight: implicitHeight
            PortableQrView {
                anchors.fill: parent
                text: view.model.qrText
                label: Localization.texts.appInviteQrDescription
            }
        }
        FilledButton {
            objectName: "app-invite-copy"
            visible: view.model.qrShown
            Layout.alignment: Qt.AlignHCenter
            enabled: view.model.controlsEnabled
            iconName: "content_copy"
            text: view.model.copyLabel
            onClicked: view.model.tapCopy()
        }
        AppSharingPackageDetails {
            visible: view.model.packageShown
            details: view.model.package
        }
        ReflowExpansionTile {
            objectName: "app-invite-explanation"
            visible: view.model.qrShown
            title: Localization.texts.appInviteLabel
            Label {
                Layout.fillWidth: true
                Layout.margins: 16
                text: Localization.texts.appInviteHint
                wrapMode: Text.Wrap
                color: Theme.textColor
            }
            Label {
                visible: view.model.browserHintShown
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                text: Localization.texts.appShareBrowserHint
                wrapMode: Text.Wrap
                color: Theme.textColor
            }
            TextEdit {
                objectName: "app-invite-text"
                Layout.fillWidth: true
                Layout.margins: 16
                text: view.model.qrText
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAnywhere
                LayoutMirroring.enabled: false
                horizontalAlignment: TextEdit.AlignLeft
                color: Theme.textColor
            }
        }
        ColumnLayout {
            objectName: "app-invite-stopped"
            visible: view.model.stoppedShown
            Layout.fillWidth: true
            spacing: 8
            Label {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: Localization.texts.inPersonSearchStopped
                wrapMode: Text.Wrap
                color: Theme.textColor
            }
            Label {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: Localization.texts.connectionShareHint
                wrapMode: Text.Wrap
                color: Theme.colors.onSurfaceVariant
            }
            FilledButton {
                objectName: "app-invite-retry"
                Layout.alignment: Qt.AlignHCenter
                text: Localization.texts.retryAction
                onClicked: view.model.tapShare()
            }
        }
        Button {
            objectName: "app-invite-read"
            Layout.alignment: Qt.AlignHCenter
            flat: true
            enabled: view.model.controlsEnabled
            text: Localization.texts.appInviteRead
            onClicked: view.model.tapRead()
        }
    }

    // 3. Close.
    Button {
        objectName: "app-invite-close"
        visible: view.model.closeShown
        Layout.alignment: Qt.AlignHCenter
        flat: true
        text: Localization.texts.close
        onClicked: view.model.tapLeave()
    }

    // 4. Progress.
    BusyIndicator {
        objectName: "app-invite-progress"
        visible: view.model.progressShown
        running: visible
        Layout.alignment: Qt.AlignHCenter
        Layout.margins: 16
        Accessible.name: view.model.progressLabel
    }
}
