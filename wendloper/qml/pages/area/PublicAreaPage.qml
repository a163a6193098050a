import QtQuick
import QtQuick.Controls
import Wendloper

// The public area page; embedded on the Around me tab without a bar of its own.
Page {
    id: page
    objectName: "publicAreaPage"
    property bool embedded: false
    property bool compact: false
    property string postId
    background: Rectangle { color: Theme.background }
}
