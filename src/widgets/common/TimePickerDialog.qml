import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnvale

// Picks an hour and a minute (24-hour clock); nothing is sent when cancelled.
Dialog {
    id: picker
    objectName: "timePicker"
    signal picked(int hour, int minute)

    function openAt(hour, minute) {
        hourBox.value = hour
        minuteBox.value = minute
        open()
    }

    anchors.centerIn: parent
    width: Math.min(320, parent ? parent.width - 32 : 320)
    modal: true
    title: "Select time"

    RowLayout {
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 8
        SpinBox {
            id: hourBox
            objectName: "hourBox"
            from: 0
            to: 23
            editable: true
            textFromValue: (value) => value < 10 ? "0" + value : "" + value
        }
        Label { text: ":"; font.pixelSize: 22; color: Theme.foreground }
        SpinBox {
            id: minuteBox
            objectName: "minuteBox"
            from: 0
            to: 59
            editable: true
            textFromValue: (value) => value < 10 ? "0" + value : "" + value
        }
    }

    footer: DialogButtonBox {
        Button {
            text: "Cancel"
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        Button {
            objectName: "timePickerOk"
            text: "OK"
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }
    onAccepted: picked(hourBox.value, minuteBox.value)
}
