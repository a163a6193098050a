import QtQuick
import QtQuick.Controls
import Wendloper

// The "Receive file" button of an incoming disk-size file.
Button {
    id: action
    property color color: Theme.textColor
    flat: true
    implicitHeight: 48
    implicitWidth: Math.max(48, implicitContentWidth + leftPadding + rightPadding)
    text: Localization.texts.largeFileReceiveAction
    contentItem: IconTextContent { iconName: "download" }
    palette.buttonText: action.color
    Accessible.name: Localization.texts.largeFileReceiveAction
}
