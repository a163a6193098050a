import QtQuick
import QtQuick.Controls
import Wendloper

// A contact's gender mark (a GenderSign): male blue, female pink, person grey, none hidden.
Icon {
    property int mark: GenderSign.None
    visible: mark !== GenderSign.None
    name: mark === GenderSign.Male ? "male" : mark === GenderSign.Female ? "female" : "person"
    color: mark === GenderSign.Male ? "#1E88E5" : mark === GenderSign.Female ? "#EC407A" : "#9E9E9E"
    font.pixelSize: 16
    Accessible.ignored: true
}
