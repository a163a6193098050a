import QtQuick
import QtQuick.Controls

// A text field that starts where the layout reads: its text, and its cursor while it is empty.
// A field laid out before a mirrored parent adopts it (a popup's content, moved into the mirrored
// overlay when it opens) keeps the alignment of that first layout until its text changes, so it
// lays itself out again whenever its effective alignment turns.
TextField {
    id: field
    property bool relaying: false
    horizontalAlignment: Text.AlignLeft
    onEffectiveHorizontalAlignmentChanged: {
        if (relaying)
            return
        relaying = true
        const alignment = horizontalAlignment
        horizontalAlignment = Text.AlignHCenter
        horizontalAlignment = alignment
        relaying = false
    }
}
