import QtQuick
import QtQuick.Controls

// A contact's gender mark: 1 male (blue), 2 female (pink), 3 person (grey), 0 nothing.
Label {
    property int mark: 0
    visible: mark !== 0
    text: mark === 1 ? "\u2642" : mark === 2 ? "\u2640" : "\ud83d\udc64\ufe0e"
    color: mark === 1 ? "#1E88E5" : mark === 2 ? "#EC407A" : "#9E9E9E"
    font.pixelSize: 16
    Accessible.ignored: true
}
