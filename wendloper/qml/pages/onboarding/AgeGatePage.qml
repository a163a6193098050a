import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The age gate page: the storage, blocked or entry form that its model chooses from the age
// gate's access. `correction` and `onboarding` are fixed when it is created.
Page {
    id: page
    objectName: "ageGatePage"
    property alias correction: model.correction
    property alias onboarding: model.onboarding
    property alias model: model
    // What the navigator hands back when the page is popped.
    property var result
    focus: true

    AgeGatePageModel {
        id: model
        objectName: "ageGatePageModel"
        onCloseRequested: {
            if (page.StackView.view)
                page.StackView.view.pop()
        }
        onFirstRouteRequested: {
            if (page.StackView.view)
                page.StackView.view.pop(null)
        }
    }

    // Back closes the page only where the model allows it; it is refused otherwise.
    Keys.onBackPressed: function (event) {
        event.accepted = true
        model.requestBack()
    }
    Keys.onEscapePressed: function (event) {
        event.accepted = true
        model.requestBack()
    }

    background: Rectangle {
        color: Theme.background
    }

    header: ToolBar {
        objectName: "age-gate-app-bar"
        visible: model.showsAppBar
        height: visible ? implicitHeight : 0
        Material.background: "transparent"
        Material.elevation: 0
        RowLayout {
            anchors.fill: parent
            ToolButton {
                objectName: "age-gate-back"
                contentItem: Icon { name: "arrow_back"; directional: true }
                Accessible.name: Localization.texts.close
                enabled: model.backAllowed
                onClicked: model.requestBack()
            }
            Label {
                Layout.fillWidth: true
                text: Localization.texts.birthDateLabel
                font.pixelSize: 20
                elide: Text.ElideRight
                color: Theme.textColor
            }
        }
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        clip: true
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight + 48)

        ColumnLayout {
            id: column
            width: Math.min(scroller.width - 48, 480)
            x: (scroller.width - width) / 2
            y: Math.max(24, (scroller.height - implicitHeight) / 2)
            spacing: 16

            OnboardingProgress {
                objectName: "onboarding-progress"
                Layout.fillWidth: true
                visible: page.model.showsProgress
                step: 1
            }

            // An information mark with the storage and blocked forms, a privacy shield with the
            // entry form.
            Canvas {
                objectName: "age-gate-icon"
                property string iconName: model.form === AgeGateForm.Entry ? "privacy" : "info"
                property color tint: Theme.colors.primary
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 64
                implicitHeight: 64
                onIconNameChanged: requestPaint()
                onTintChanged: requestPaint()
                onPaint: {
                    var ctx = getContext("2d")
                    ctx.reset()
                    ctx.strokeStyle = tint
                    ctx.fillStyle = tint
                    ctx.lineWidth = 5
                    if (iconName === "info") {
                        ctx.beginPath()
                        ctx.arc(32, 32, 26, 0, 2 * Math.PI)
                        ctx.stroke()
                        ctx.fillRect(29, 28, 6, 20)
                        ctx.beginPath()
                        ctx.arc(32, 19, 4, 0, 2 * Math.PI)
                        ctx.fill()
                    } else {
                        ctx.beginPath()
                        ctx.moveTo(32, 6)
                        ctx.lineTo(54, 14)
                        ctx.lineTo(54, 30)
                        ctx.quadraticCurveTo(54, 50, 32, 58)
                        ctx.quadraticCurveTo(10, 50, 10, 30)
                        ctx.lineTo(10, 14)
                        ctx.closePath()
                        ctx.stroke()
                    }
                }
            }

            Label {
                objectName: "age-gate-title"
                Layout.fillWidth: true
                text: Localization.texts[model.titleKey]
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                font.pixelSize: 24
                color: Theme.textColor
            }

            Label {
                objectName: "age-gate-body"
                Layout.fillWidth: true
                text: Localization.texts[model.bodyKey]
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                font.pixelSize: 16
                color: Theme.textColor
            }

            Loader {
                Layout.alignment: Qt.AlignHCenter
                active: model.form === AgeGateForm.Storage
                sourceComponent: FilledButton {
                    objectName: "age-gate-retry"
                    text: Localization.texts.retryAction
                    enabled: !model.busy
                    onClicked: model.retryStorage()
                }
            }

            Loader {
                Layout.alignment: Qt.AlignHCenter
                active: model.resetOffered
                sourceComponent: Button {
                    objectName: "birth-date-reset"
                    text: Localization.texts.birthDateResetAction
                    flat: true
                    Material.foreground: Theme.colors.error
                    onClicked: resetDialog.open()
                }
            }

            Loader {
                Layout.fillWidth: true
                active: model.form === AgeGateForm.Entry
                sourceComponent: entryForm
            }
        }
    }

    OverscrollGlow {
        target: scroller
    }

    Component {
        id: entryForm
        ColumnLayout {
            spacing: 16

            Loader {
                Layout.alignment: Qt.AlignHCenter
                active: model.hasLocalCalendar
                sourceComponent: RowLayout {
                    objectName: "birth-date-calendar"
                    property bool localSelected: model.useLocalCalendar
                    spacing: 0
                    enabled: !model.busy
                    Repeater {
                        model: [
                            { name: "birth-date-calendar-local", local: true },
                            { name: "birth-date-calendar-gregorian", local: false }
                        ]
                        delegate: Button {
                            required property var modelData
                            objectName: modelData.name
                            readonly property bool selected: modelData.local === page.model.useLocalCalendar
                            text: modelData.local ? page.model.localLabel : page.model.gregorianLabel
                            checkable: false
                            highlighted: selected
                            flat: !selected
                            ToolTip.visible: hovered
                            ToolTip.text: modelData.local ? page.model.localTooltip : page.model.gregorianTooltip
                            onClicked: page.model.useLocalCalendar = modelData.local
                        }
                    }
                }
            }

            Button {
                objectName: "birth-date-input"
                Layout.fillWidth: true
                text: model.dateLabel
                enabled: !model.busy
                flat: true
                onClicked: page.chooseDate()
                background: Rectangle {
                    implicitHeight: 56
                    radius: 4
                    color: "transparent"
                    border.width: 1
                    border.color: Theme.colors.onSurfaceVariant
                }
                contentItem: RowLayout {
                    spacing: 12
                    // A calendar sheet.
                    Canvas {
                        implicitWidth: 24
                        implicitHeight: 24
                        property color tint: Theme.colors.onSurfaceVariant
                        onTintChanged: requestPaint()
                        onPaint: {
                            var ctx = getContext("2d")
                            ctx.reset()
                            ctx.strokeStyle = tint
                            ctx.fillStyle = tint
                            ctx.lineWidth = 2
                            ctx.strokeRect(3, 5, 18, 16)
                            ctx.fillRect(3, 5, 18, 4)
                            ctx.fillRect(7, 2, 2, 5)
                            ctx.fillRect(15, 2, 2, 5)
                        }
                    }
                    Label {
                        Layout.fillWidth: true
                        text: model.dateLabel
                        color: Theme.textColor
                        horizontalAlignment: Text.AlignLeading
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideRight
                    }
                }
            }

            Label {
                objectName: "birth-date-error"
                Layout.fillWidth: true
                visible: model.errorText.length > 0
                text: model.errorText
                wrapMode: Text.Wrap
                color: Theme.colors.error
            }

            FilledButton {
                objectName: "birth-date-continue"
                Layout.alignment: Qt.AlignHCenter
                text: Localization.texts.continueLabel
                enabled: model.canContinue
                onClicked: model.continueEntry()
            }
        }
    }

    // The local dialog while a local calendar is active, the standard picker otherwise.
    function chooseDate() {
        if (model.localCalendarActive) {
            model.prepareLocalDialog(localDialog.model)
            localDialog.open()
        } else {
            model.preparePicker(picker.model)
            picker.open()
        }
    }

    TextDatePicker {
        id: picker
    }

    LocalBirthDateDialog {
        id: localDialog
        parent: Overlay.overlay
    }

    BirthDateResetDialog {
        id: resetDialog
        parent: Overlay.overlay
    }
}
