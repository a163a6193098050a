import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The text-mode date picker: a title, one field for the typed date and the toolkit's cancel and
// OK actions. datePicked(date) tells the date read; a cancelled picker only closes.
AppDialog {
    id: picker
    objectName: "textDatePicker"
    property alias model: model
    property alias firstDate: model.firstDate
    property alias lastDate: model.lastDate
    property alias initialDate: model.initialDate
    property alias unreadableText: model.unreadableText
    property alias pickerTitle: model.title
    signal datePicked(date value)

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 360, 360)
    title: model.title
    modal: true
    closePolicy: Popup.CloseOnEscape

    TextDatePickerModel {
        id: model
        objectName: "textDatePickerModel"
        onPicked: function (date) {
            picker.close()
            picker.datePicked(date)
        }
    }

    onOpened: entry.forceActiveFocus()

    contentItem: ColumnLayout {
        spacing: 12
        AppTextField {
            id: entry
            objectName: "date-picker-input"
            Accessible.name: picker.title
            Layout.fillWidth: true
            text: model.entry
            inputMethodHints: Qt.ImhFormattedNumbersOnly
            onTextEdited: model.entry = text
            onAccepted: model.confirm()
        }
        Label {
            objectName: "date-picker-error"
            Layout.fillWidth: true
            visible: model.errorText.length > 0
            text: model.errorText
            wrapMode: Text.Wrap
            color: Theme.colors.error
        }
    }

    footer: DialogButtonBox {
        Button {
            objectName: "date-picker-cancel"
            text: model.cancelLabel
            flat: true
            onClicked: picker.close()
        }
        Button {
            objectName: "date-picker-ok"
            text: model.okLabel
            flat: true
            onClicked: model.confirm()
        }
    }
}
