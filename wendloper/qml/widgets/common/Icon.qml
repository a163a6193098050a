import QtQuick
import Wendloper

// One Material icon, named as in the icon font ("search", "lock", "arrow_back"), drawn from the
// font bundled in the program's resources. An icon that points along the reading direction (a
// back arrow, a chevron) sets `directional` and is flipped where the layout is mirrored. Icons are
// decoration: the control that holds one carries the accessible name.
Text {
    id: icon

    property string name
    property bool directional: false
    property real size: 24

    FontLoader {
        id: iconFont
        source: "qrc:/Wendloper/fonts/MaterialIcons-Regular.ttf"
    }

    text: name
    textFormat: Text.PlainText
    font.family: iconFont.name
    font.pixelSize: size
    font.capitalization: Font.MixedCase
    color: Theme.textColor
    opacity: enabled ? 1 : 0.38
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    Accessible.ignored: true
    transform: Scale {
        origin.x: icon.width / 2
        xScale: icon.directional && icon.LayoutMirroring.enabled ? -1 : 1
    }
}
