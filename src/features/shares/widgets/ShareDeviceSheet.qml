import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnvale

// "Share Device": invites a user by name to one device, for a chosen time. `show` opens it with
// the candidate devices (maps with id and name) or one fixed device.
Drawer {
    id: sheet
    objectName: "shareSheet"
    property alias model: vm
    property string chosenDay

    function show(devices, fixedDevice) {
        vm.reset(devices || [], fixedDevice || {})
        recipientField.text = ""
        messageArea.text = ""
        open()
    }
    // The custom date first (typed, or from the grid), then the time.
    function openPickers() {
        const start = vm.customPicker()
        datePicker.minimum = start.minimum
        datePicker.maximum = start.maximum
        timePicker.startHour = start.hour
        timePicker.startMinute = start.minute
        datePicker.openOn(start.openOn, true)
    }

    ShareDeviceSheetModel {
        id: vm
        objectName: "shareSheetVm"
    }

    edge: Qt.BottomEdge
    width: parent ? parent.width : 0
    height: Math.min(parent ? parent.height * 0.92 : 0, content.implicitHeight + 56)
    background: Rectangle { color: Theme.surface; radius: 20; border.color: Theme.cardBorder }
    onClosed: {
        // Nothing typed stays around once the sheet is gone.
        recipientField.text = ""
        messageArea.text = ""
    }

    Rectangle {
        objectName: "dragHandle"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.topMargin: 10
        width: 40
        height: 4
        radius: 2
        color: Theme.muted
        opacity: 0.6
    }

    ColumnLayout {
        id: content
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.topMargin: 30
        width: Math.min(560, sheet.width - 48)
        spacing: 14

        Label {
            text: "Share Device"
            font.pixelSize: 20
            font.weight: Font.Bold
            color: Theme.foreground
        }
        AppTextField {
            id: recipientField
            objectName: "recipientField"
            Layout.fillWidth: true
            label: "Recipient username"
            leadingIcon: "alternate_email"
            onTextChanged: vm.recipient = text
        }

        AppTextField {
            objectName: "fixedDeviceField"
            visible: vm.hasFixedDevice
            Layout.fillWidth: true
            label: "Device"
            text: vm.fixedDeviceName
            field.readOnly: true
        }
        Label {
            objectName: "noShareableDevices"
            visible: !vm.hasFixedDevice && vm.devices.length === 0
            text: "No shareable devices found."
            color: "#FF9800"
        }
        ColumnLayout {
            visible: !vm.hasFixedDevice && vm.devices.length > 0
            Layout.fillWidth: true
            spacing: 4
            Label { text: "Device"; color: Theme.muted; font.pixelSize: 12 }
            ComboBox {
                id: deviceBox
                objectName: "deviceBox"
                Layout.fillWidth: true
                model: vm.devices
                textRole: "name"
                currentIndex: vm.deviceIndex
                displayText: currentIndex < 0 ? "Select a device" : currentText
                // Names are someone's text: the list shows them as written.
                delegate: ItemDelegate {
                    required property var modelData
                    required property int index
                    width: deviceBox.width
                    highlighted: deviceBox.highlightedIndex === index
                    contentItem: Label {
                        text: modelData.name
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        color: Theme.foreground
                    }
                }
                onActivated: (index) => vm.deviceIndex = index
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            Label { text: "Access duration"; color: Theme.muted; font.pixelSize: 12 }
            ComboBox {
                id: presetBox
                objectName: "presetBox"
                Layout.fillWidth: true
                model: vm.presetLabels
                currentIndex: vm.presetIndex
                onActivated: (index) => {
                    vm.presetIndex = index
                    if (vm.isCustom) {
                        sheet.openPickers()
                    }
                }
            }
        }
        Button {
            objectName: "customDateButton"
            visible: vm.isCustom
            flat: true
            font.capitalization: Font.MixedCase
            contentItem: RowLayout {
                spacing: 8
                Icon { name: "calendar_today"; size: 20; color: Theme.secondary }
                Label { textFormat: Text.PlainText; text: vm.customButtonText; color: Theme.secondary }
            }
            onClicked: sheet.openPickers()
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            Label { text: "Message"; color: Theme.muted; font.pixelSize: 12 }
            TextArea {
                id: messageArea
                objectName: "messageArea"
                Layout.fillWidth: true
                Layout.preferredHeight: 64
                wrapMode: TextEdit.Wrap
                leftPadding: 14
                rightPadding: 14
                color: Theme.foreground
                background: Rectangle {
                    radius: Theme.inputRadius
                    color: Theme.inputFill
                    border.color: messageArea.activeFocus ? Theme.primary : Theme.inputBorder
                }
                onTextChanged: vm.message = text
            }
        }
        Label {
            objectName: "expiryLine"
            text: vm.expiryLine
            textFormat: Text.PlainText
            color: Theme.muted
            font.pixelSize: 12
        }
        PrimaryButton {
            objectName: "sendInviteButton"
            Layout.fillWidth: true
            Layout.bottomMargin: 8
            text: "Send Invite"
            iconName: "send"
            enabled: vm.canSend
            onClicked: {
                sheet.close()
                vm.send()
            }
        }
    }

    DatePickerDialog {
        id: datePicker
        objectName: "sheetDatePicker"
        parent: Overlay.overlay
        onPicked: (day) => {
            if (sheet.visible) {
                sheet.chosenDay = day
                timePicker.openAt(timePicker.startHour, timePicker.startMinute)
            }
        }
    }
    TimePickerDialog {
        id: timePicker
        property int startHour
        property int startMinute
        parent: Overlay.overlay
        onPicked: (hour, minute) => vm.chooseCustom(sheet.chosenDay, hour, minute)
    }
}
