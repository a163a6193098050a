import QtQuick
import Wendloper

// The presence dot of a contact: online, nearby or offline.
Rectangle {
    // A Presence status: online, nearby, anything else offline.
    property int status: Presence.Offline
    width: 10
    height: 10
    radius: 5
    border.width: 1.5
    border.color: Theme.colors.surface
    color: status === Presence.Online ? Theme.palette.success : status === Presence.Nearby ? Theme.colors.primary : Theme.colors.onSurfaceVariant
}
