import QtQuick
import QtQuick.Controls
import Wendloper

// A contact's gender mark (a GenderSign): male blue, female pink, person grey, none hidden.
Label {
    property int mark: GenderSign.None
    visible: mark !== GenderSign.None
    text: mark === GenderSign.Male ? "\u2642" : mark === GenderSign.Female ? "\u2640" : "\ud83d\udc64\ufe0e"
    color: mark === GenderSign.Male ? "#1E88E5" : mark === GenderSign.Female ? "#EC407A" : "#9E9E9E"
    font.pixelSize: 16
    Accessible.ignored: true
}
