import QtQuick
import Wendloper

// The overscroll indicator of a Flickable, put beside it: while its content is pulled past an
// end, a glow grows from that edge in the colour CustomScrollBehavior decides for the
// orientation; where it decides none, the content simply stops at its bounds. The content
// itself never moves past its bounds.
Item {
    id: indicator
    objectName: "overscrollGlow"

    property Flickable target
    property alias orientation: behavior.orientation
    readonly property alias glows: behavior.glows
    readonly property alias glowColor: behavior.glowColor
    // How far the glow reaches at most.
    property real maximumExtent: 64

    readonly property real overshoot: !target || !glows ? 0
        : orientation === Qt.Vertical ? target.verticalOvershoot : target.horizontalOvershoot
    readonly property real extent: Math.min(Math.abs(overshoot), maximumExtent)

    x: target ? target.x : 0
    y: target ? target.y : 0
    width: target ? target.width : 0
    height: target ? target.height : 0
    z: target ? target.z + 1 : 0
    clip: true

    CustomScrollBehavior {
        id: behavior
    }

    Binding {
        target: indicator.target
        property: "boundsMovement"
        value: Flickable.StopAtBounds
    }
    Binding {
        target: indicator.target
        property: "boundsBehavior"
        value: indicator.glows ? Flickable.DragAndOvershootBounds : Flickable.StopAtBounds
    }

    component Glow: Rectangle {
        id: glow
        property bool atStart
        readonly property color tint: indicator.glowColor
        readonly property bool vertical: indicator.orientation === Qt.Vertical
        visible: indicator.extent > 0 && (atStart ? indicator.overshoot < 0 : indicator.overshoot > 0)
        x: vertical || atStart ? 0 : indicator.width - width
        y: !vertical || atStart ? 0 : indicator.height - height
        width: vertical ? indicator.width : indicator.extent
        height: vertical ? indicator.extent : indicator.height
        gradient: Gradient {
            orientation: glow.vertical ? Gradient.Vertical : Gradient.Horizontal
            GradientStop {
                position: 0
                color: Qt.rgba(glow.tint.r, glow.tint.g, glow.tint.b, glow.atStart ? 0.35 : 0)
            }
            GradientStop {
                position: 1
                color: Qt.rgba(glow.tint.r, glow.tint.g, glow.tint.b, glow.atStart ? 0 : 0.35)
            }
        }
    }

    Glow {
        objectName: "overscrollGlowStart"
        atStart: true
    }
    Glow {
        objectName: "overscrollGlowEnd"
        atStart: false
    }
}
