import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The birth date in a local calendar: day, month and year fields and the toolkit's cancel and
// OK actions. Its model, set up by the page before it opens, hands the confirmed date on.
AppDialog {
    id: dialog
    objectName: "localBirthDateDialog"
    property alias model: model
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 400, 400)
    height: Math.min(implicitHeight, parent ? parent.height - 48 : implicitHeight)
    title: model.title
    modal: true
    closePolicy: Popup.CloseOnEscape

    LocalBirthDateDialogModel {
        id: model
        objectName: "localBirthDateDialogModel"
        onConfirmed: dialog.close()
    }

    onOpened: day.forceActiveFocus()

    contentItem: Flickable {
        implicitHeight: fields.implicitHeight
        contentWidth: width
        contentHeight: fields.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        ColumnLayout {
            id: fields
            width: parent.width
            spacing: 12

            AppTextField {
                id: day
                objectName: "local-birth-day"
                Layout.fillWidth: true
                placeholderText: model.dayLabel
                text: model.dayText
                inputMethodHints: Qt.ImhDigitsOnly
                onTextEdited: model.dayText = text
                onAccepted: month.forceActiveFocus()
            }
            ComboBox {
                id: month
                objectName: "local-birth-month"
                Layout.fillWidth: true
                model: dialog.model.monthNames
                displayText: currentIndex >= 0 ? currentText : dialog.model.monthLabel
                currentIndex: dialog.model.month - 1
                onActivated: function (index) { dialog.model.month = index + 1 }
            }
            AppTextField {
                id: year
                objectName: "local-birth-year"
                Layout.fillWidth: true
                placeholderText: model.yearLabel
                text: model.yearText
                inputMethodHints: Qt.ImhDigitsOnly
                rightPadding: suffix.visible ? suffix.implicitWidth + 16 : leftPadding
                onTextEdited: model.yearText = text
                onAccepted: model.confirm()
                Label {
                    id: suffix
                    objectName: "local-birth-era"
                    visible: text.length > 0
                    text: model.eraSuffix
                    anchors.right: parent.right
                    anchors.rightMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    color: Theme.colors.onSurfaceVariant
                }
            }
            Label {
                objectName: "local-birth-error"
                Layout.fillWidth: true
                visible: model.errorText.length > 0
                text: model.errorText
                wrapMode: Text.Wrap
                color: Theme.colors.error
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
        }
    }

    footer: DialogButtonBox {
        Button {
            objectName: "local-birth-cancel"
            text: model.cancelLabel
            flat: true
            onClicked: dialog.close()
        }
        Button {
            objectName: "local-birth-ok"
            text: model.okLabel
            flat: true
            onClicked: model.confirm()
        }
    }
}
