import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// The new-conversation actions as a modal bottom sheet; `closedWith` reports the chosen row's
// index, or -1 when the sheet was dismissed.
Popup {
    id: sheet
    objectName: "new-conversation-sheet"

    signal closedWith(int choice)
    property int choice: -1
    property bool groupsShown: false

    parent: Overlay.overlay
    modal: true
    Overlay.modal: ModalScrim {}
    font.capitalization: Font.MixedCase
    focus: true
    width: Math.min(parent ? parent.width : 600, 600)
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height : 0
    padding: 0
    topPadding: 12
    bottomPadding: 12
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    onAboutToShow: choice = -1
    onClosed: sheet.closedWith(sheet.choice)

    background: Rectangle {
        radius: 16
        color: Theme.colors.surface
    }

    // The rows' own height: a popup keeps the height it first measured.
    height: rows.implicitHeight + topPadding + bottomPadding
    contentItem: ColumnLayout {
        id: rows
        spacing: 0
        ItemDelegate {
            objectName: "new-conversation-in-person"
            focusPolicy: Qt.StrongFocus
            Layout.fillWidth: true
            Layout.preferredHeight: Math.max(56, implicitHeight)
            text: Localization.texts.inPersonAddTitle
            contentItem: IconTextContent { iconName: "add"; centred: false }
            onClicked: {
                sheet.choice = 0
                sheet.close()
            }
        }
        ItemDelegate {
            objectName: "new-conversation-group"
            focusPolicy: Qt.StrongFocus
            // Collapsed rather than hidden: the layout leaves out a row hidden while the sheet is closed.
            enabled: sheet.groupsShown
            opacity: sheet.groupsShown ? 1 : 0
            clip: true
            Layout.fillWidth: true
            Layout.preferredHeight: sheet.groupsShown ? Math.max(56, implicitHeight) : 0
            text: Localization.texts.groupCreate
            contentItem: IconTextContent { iconName: "group"; centred: false }
            onClicked: {
                sheet.choice = 1
                sheet.close()
            }
        }
    }
}
