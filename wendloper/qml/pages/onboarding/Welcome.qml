import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The welcome page. Its one button emits started(); the page that shows it decides what follows.
Item {
    id: page
    objectName: "welcome"
    signal started()

    WelcomeModel {
        id: model
        objectName: "welcomeModel"
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        clip: true
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight + 48)

        ColumnLayout {
            id: column
            width: Math.min(scroller.width - 48, 560)
            x: (scroller.width - width) / 2
            y: Math.max(24, (scroller.height - implicitHeight) / 2)
            spacing: 24

            // The Wi-Fi tethering icon: a dot under two arcs.
            Canvas {
                objectName: "welcomeIcon"
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 72
                implicitHeight: 72
                property color tint: Theme.colors.primary
                onTintChanged: requestPaint()
                onPaint: {
                    var ctx = getContext("2d")
                    ctx.reset()
                    ctx.strokeStyle = tint
                    ctx.fillStyle = tint
                    ctx.lineWidth = 6
                    ctx.lineCap = "round"
                    ctx.beginPath()
                    ctx.arc(36, 40, 6, 0, 2 * Math.PI)
                    ctx.fill()
                    for (var r of [16, 28]) {
                        ctx.beginPath()
                        ctx.arc(36, 40, r, -Math.PI * 0.85, -Math.PI * 0.15)
                        ctx.stroke()
                        ctx.beginPath()
                        ctx.arc(36, 40, r, Math.PI * 0.15, Math.PI * 0.85)
                        ctx.stroke()
                    }
                }
            }

            Label {
                objectName: "welcomeTitle"
                Layout.fillWidth: true
                text: Localization.texts[model.titleKey]
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                font.pixelSize: 28
                color: Theme.textColor
            }

            Label {
                objectName: "welcomeDescription"
                Layout.fillWidth: true
                text: Localization.texts[model.descriptionKey]
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                font.pixelSize: 16
                color: Theme.textColor
            }

            FilledButton {
                objectName: "startAction"
                Layout.alignment: Qt.AlignHCenter
                text: Localization.texts.startAction
                onClicked: page.started()
            }
        }
    }

    OverscrollGlow {
        target: scroller
    }
}
