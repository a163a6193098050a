import QtQuick
import QtQuick.Controls
import Wendloper

// The settings row that opens the app invitation page; a disabled row has no action.
ReflowListTile {
    id: entry
    objectName: "app-sharing-settings-entry"
    signal open()

    title: Localization.texts.appInviteTitle
    announceTapAsButton: true
    trailingKind: "icon"
    leading: Component {
        Icon {
            name: "apps"
            font.pixelSize: 22
            color: Theme.colors.primary
            Accessible.ignored: true
        }
    }
    trailing: Component {
        Icon {
            // A mirrored character: right-to-left text draws it pointing left.
            name: "chevron_right"; directional: true
            font.pixelSize: 20
            color: Theme.colors.onSurfaceVariant
            Accessible.ignored: true
        }
    }
    onTapped: {
        if (entry.enabled)
            entry.open()
    }
}
