import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnvale

// Picks one day between `minimum` and `maximum` ("yyyy-MM-dd" texts, so no time zone shifts the
// day), by typing it or from a month grid; `picked` carries the day, nothing when cancelled.
Dialog {
    id: picker
    objectName: "datePicker"
    property string minimum
    property string maximum
    property string selected
    property bool textMode: false
    signal picked(string day)

    property int shownYear: 2000
    property int shownMonth: 0
    readonly property string typed: dayField.text.trim()
    readonly property bool typedValid: /^\d{4}-\d{2}-\d{2}$/.test(typed) && isRealDay(typed)
    readonly property string choice: textMode ? (typedValid ? typed : "") : selected
    readonly property bool choiceInRange: choice.length > 0 && choice >= minimum && choice <= maximum

    function pad(n) { return n < 10 ? "0" + n : "" + n }
    function dayText(year, month, day) { return year + "-" + pad(month + 1) + "-" + pad(day) }
    function isRealDay(text) {
        const parts = text.split("-").map(Number)
        const d = new Date(parts[0], parts[1] - 1, parts[2])
        return d.getFullYear() === parts[0] && d.getMonth() === parts[1] - 1 && d.getDate() === parts[2]
    }
    // Opens on `day`, in text entry or on the grid.
    function openOn(day, typing) {
        selected = day
        textMode = typing
        dayField.text = day
        const parts = day.split("-").map(Number)
        shownYear = parts[0]
        shownMonth = parts[1] - 1
        open()
        if (typing) {
            dayField.field.forceActiveFocus()
            dayField.field.selectAll()
        }
    }
    function step(months) {
        const m = shownYear * 12 + shownMonth + months
        shownYear = Math.floor(m / 12)
        shownMonth = m % 12
    }

    anchors.centerIn: parent
    width: Math.min(380, parent ? parent.width - 32 : 380)
    modal: true
    title: "Select date"

    ColumnLayout {
        width: parent.width
        spacing: 12
        RowLayout {
            Layout.fillWidth: true
            Label {
                Layout.fillWidth: true
                text: picker.choice.length > 0 ? picker.choice : "Enter a date"
                textFormat: Text.PlainText
                font.pixelSize: 22
                font.weight: Font.DemiBold
                color: Theme.foreground
            }
            ToolButton {
                objectName: picker.objectName + "Mode"
                contentItem: Icon { name: picker.textMode ? "calendar_today" : "edit"; size: 22; color: Theme.secondary }
                ToolTip.visible: hovered
                ToolTip.text: picker.textMode ? "Switch to calendar" : "Switch to input"
                onClicked: {
                    if (picker.textMode && picker.typedValid) {
                        picker.openOn(picker.typed, false)
                    } else if (!picker.textMode) {
                        dayField.text = picker.selected
                        picker.textMode = true
                    } else {
                        picker.textMode = false
                    }
                }
            }
        }

        AppTextField {
            id: dayField
            objectName: picker.objectName + "Field"
            visible: picker.textMode
            Layout.fillWidth: true
            label: "Date"
            placeholder: "YYYY-MM-DD"
            errorText: picker.typed.length === 0 ? "" : (!picker.typedValid ? "Invalid format."
                       : (picker.choiceInRange ? "" : "Out of range."))
            onAccepted: if (picker.choiceInRange) picker.accept()
        }

        ColumnLayout {
            visible: !picker.textMode
            Layout.fillWidth: true
            spacing: 4
            RowLayout {
                Layout.fillWidth: true
                ToolButton {
                    contentItem: Icon { name: "chevron_left"; color: Theme.foreground }
                    onClicked: picker.step(-1)
                }
                Label {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: Qt.locale().standaloneMonthName(picker.shownMonth) + " " + picker.shownYear
                    textFormat: Text.PlainText
                    color: Theme.foreground
                    font.weight: Font.DemiBold
                }
                ToolButton {
                    contentItem: Icon { name: "chevron_right"; color: Theme.foreground }
                    onClicked: picker.step(1)
                }
            }
            DayOfWeekRow {
                Layout.fillWidth: true
                delegate: Label {
                    required property string shortName
                    text: shortName
                    textFormat: Text.PlainText
                    horizontalAlignment: Text.AlignHCenter
                    color: Theme.muted
                    font.pixelSize: 12
                }
            }
            MonthGrid {
                id: grid
                objectName: picker.objectName + "Grid"
                Layout.fillWidth: true
                year: picker.shownYear
                month: picker.shownMonth
                delegate: Rectangle {
                    required property int day
                    required property int month
                    required property int year
                    readonly property string text: picker.dayText(year, month, day)
                    readonly property bool allowed: text >= picker.minimum && text <= picker.maximum
                    objectName: "day_" + text
                    implicitWidth: 40
                    implicitHeight: 36
                    radius: 18
                    color: text === picker.selected ? Theme.primary : "transparent"
                    opacity: month === grid.month ? 1 : 0.35
                    Label {
                        anchors.centerIn: parent
                        text: parent.day
                        textFormat: Text.PlainText
                        color: parent.allowed ? Theme.foreground : Theme.outline
                    }
                    TapHandler {
                        enabled: parent.allowed
                        onTapped: picker.selected = parent.text
                    }
                }
            }
        }
    }

    footer: DialogButtonBox {
        Button {
            text: "Cancel"
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        Button {
            objectName: picker.objectName + "Ok"
            text: "OK"
            flat: true
            enabled: picker.choiceInRange
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }
    onAccepted: if (choiceInRange) picked(choice)
}
