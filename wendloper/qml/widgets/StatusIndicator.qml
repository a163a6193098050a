import QtQuick
import Wendloper

// The presence dot of a contact: online, nearby or offline.
Rectangle {
    // DeviceStatus: 1 online, 2 nearby, anything else offline.
    property int status: 3
    width: 10
    height: 10
    radius: 5
    border.width: 1.5
    border.color: Theme.colors.surface
    color: status === 1 ? Theme.palette.success : status === 2 ? Theme.colors.primary : Theme.colors.onSurfaceVariant
}
