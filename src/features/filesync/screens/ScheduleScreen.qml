import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import Tarnvale
import Tarnvale.App

// "New sync schedule": what to back up from this machine, to which PC folder, and how often.
Page {
    id: root
    objectName: "scheduleScreen"
    property string routeId
    title: "New sync schedule"
    background: Item {}

    ScheduleViewModel {
        id: vm
        objectName: "scheduleVm"
    }

    component Heading: Label {
        Layout.topMargin: 8
        font.pixelSize: 15
        font.weight: Font.DemiBold
        color: Theme.foreground
    }

    header: Item {
        implicitHeight: 64
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 12
            anchors.rightMargin: 24
            spacing: 8
            ToolButton {
                implicitWidth: 44
                implicitHeight: 44
                contentItem: Icon { name: "arrow_back"; color: Theme.foreground }
                onClicked: App.router.pop()
            }
            Label {
                Layout.fillWidth: true
                text: root.title
                textFormat: Text.PlainText
                font.pixelSize: 20
                font.weight: Font.DemiBold
                color: Theme.foreground
            }
        }
    }

    FolderDialog {
        id: sourcePicker
        title: "Select source folder"
        onAccepted: sourceField.text = decodeURIComponent(selectedFolder.toString().replace(/^file:\/\//, ""))
    }

    Flickable {
        id: flick
        anchors.fill: parent
        anchors.bottomMargin: 96
        contentWidth: width
        contentHeight: form.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: form
            width: Math.min(720, flick.width - 48)
            x: (flick.width - width) / 2
            y: 8
            spacing: 12

            AppTextField {
                id: nameField
                objectName: "scheduleName"
                Layout.fillWidth: true
                label: "Schedule name"
                placeholder: "e.g. Photos to Home PC"
                errorText: vm.nameError
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                AppTextField {
                    id: sourceField
                    objectName: "sourcePath"
                    Layout.fillWidth: true
                    label: "Source folder on this device"
                    helperText: "Folder to back up from this device"
                    placeholder: "/storage/emulated/0/DCIM"
                    errorText: vm.pathError
                }
                Button {
                    Layout.alignment: Qt.AlignTop
                    Layout.topMargin: 6
                    text: "Browse"
                    icon.name: "folder"
                    font.capitalization: Font.MixedCase
                    onClicked: sourcePicker.open()
                }
            }

            Heading { text: "Target PC" }
            ComboBox {
                id: hostBox
                objectName: "targetPc"
                Layout.fillWidth: true
                visible: vm.hosts.length > 0
                model: vm.hosts
                textRole: "text"
                valueRole: "value"
                currentIndex: vm.hosts.findIndex(h => h.value === vm.selectedHostId)
                displayText: currentIndex < 0 ? "Select a PC" : currentText
                delegate: ItemDelegate {
                    required property var modelData
                    required property int index
                    width: hostBox.width
                    enabled: modelData.kind !== "header"
                    contentItem: RowLayout {
                        spacing: 10
                        Icon {
                            visible: modelData.kind !== "header"
                            name: modelData.icon || ""
                            size: 20
                            color: Theme.secondary
                        }
                        Label {
                            Layout.fillWidth: true
                            text: modelData.text
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            color: modelData.kind === "header" ? Theme.muted : Theme.foreground
                            font.pixelSize: modelData.kind === "header" ? 12 : 14
                            font.weight: modelData.kind === "header" ? Font.DemiBold : Font.Normal
                        }
                        Rectangle {
                            visible: modelData.kind !== "header" && modelData.online
                            width: 8
                            height: 8
                            radius: 4
                            color: "#34C759"
                        }
                    }
                }
                onActivated: index => vm.chooseHost(vm.hosts[index].value)
            }
            Label {
                objectName: "noTargets"
                visible: vm.hosts.length === 0
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: "No desktop devices found. Make sure your PC is registered and has the sync host set up."
                color: Theme.muted
            }

            Heading { text: "Target folder" }
            RowLayout {
                visible: vm.folderError.length > 0 && vm.selectedHostId.length > 0
                Layout.fillWidth: true
                spacing: 8
                Icon { name: "error_outline"; color: Theme.error; size: 20 }
                Label { Layout.fillWidth: true; textFormat: Text.PlainText; text: vm.folderError; color: Theme.error; wrapMode: Text.Wrap }
                Button { text: "Retry"; flat: true; onClicked: vm.retryFolders() }
            }
            ComboBox {
                id: folderBox
                objectName: "targetFolder"
                Layout.fillWidth: true
                enabled: vm.folderPickable
                model: vm.folders
                textRole: "text"
                valueRole: "value"
                currentIndex: vm.folders.length > 0 ? vm.folders.findIndex(f => f.value === vm.selectedFolderId) : -1
                displayText: currentIndex < 0 ? vm.folderHint : currentText
                // Names are someone's text: the list shows them as written.
                delegate: ItemDelegate {
                    required property var modelData
                    required property int index
                    width: folderBox.width
                    highlighted: folderBox.highlightedIndex === index
                    contentItem: Label {
                        text: modelData.text
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        color: Theme.foreground
                    }
                }
                onActivated: index => vm.selectedFolderId = vm.folders[index].value
            }
            Label {
                objectName: "folderHelp"
                visible: text.length > 0 || vm.folderRuleError.length > 0
                Layout.fillWidth: true
                maximumLineCount: 2
                wrapMode: Text.Wrap
                text: vm.folderRuleError.length > 0 ? vm.folderRuleError : vm.folderHelp
                textFormat: Text.PlainText
                color: vm.folderRuleError.length > 0 ? Theme.error : (vm.folderHelpWarns ? "#F59E0B" : Theme.muted)
                font.pixelSize: 12
            }

            Heading { text: "Sync schedule" }
            Flow {
                Layout.fillWidth: true
                spacing: 8
                Repeater {
                    model: vm.presets
                    delegate: Button {
                        required property var modelData
                        objectName: "preset_" + modelData.cron
                        checkable: true
                        checked: !vm.customCron && vm.selectedCron === modelData.cron
                        text: modelData.label
                        font.capitalization: Font.MixedCase
                        onClicked: vm.choosePreset(modelData.cron)
                    }
                }
                Button {
                    objectName: "presetCustom"
                    checkable: true
                    checked: vm.customCron
                    text: "Custom…"
                    font.capitalization: Font.MixedCase
                    onClicked: vm.chooseCustom()
                }
            }
            AppTextField {
                id: cronField
                objectName: "cronExpression"
                visible: vm.customCron
                Layout.fillWidth: true
                label: "Cron expression"
                helperText: "Standard 5-field cron: minute hour day month weekday"
                placeholder: "0 2 * * *"
                errorText: vm.cronError
            }

            AppCard {
                objectName: "dataUsageNote"
                Layout.fillWidth: true
                implicitHeight: noteRow.implicitHeight + 28
                color: Qt.rgba(0.18, 0.42, 1.0, 0.10)
                RowLayout {
                    id: noteRow
                    anchors.fill: parent
                    anchors.margins: 14
                    spacing: 12
                    Icon { Layout.alignment: Qt.AlignTop; name: "info"; color: Theme.secondary; size: 20 }
                    Label {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        color: Theme.foreground
                        font.pixelSize: 13
                        text: "When your phone and PC are on the same Wi-Fi, sync uses the local network and does not count toward your VPN data usage.\nAway from home? Sync routes through your VPN tunnel and counts toward your monthly data."
                    }
                }
            }

            Heading { text: "Auto-clear synced files" }
            RowLayout {
                Layout.fillWidth: true
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label { text: "Remove from device after syncing"; color: Theme.foreground }
                    Label {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        text: "Only files that have been successfully backed up to the PC will be removed."
                        color: Theme.muted
                        font.pixelSize: 12
                    }
                }
                Switch {
                    objectName: "autoClearSwitch"
                    checked: vm.autoClear
                    onToggled: vm.autoClear = checked
                }
            }
            RowLayout {
                visible: vm.autoClear
                Layout.fillWidth: true
                Label { Layout.fillWidth: true; text: "Clear files older than"; color: Theme.foreground }
                ComboBox {
                    model: vm.clearPeriods
                    textRole: "label"
                    valueRole: "days"
                    currentIndex: vm.clearPeriods.findIndex(p => p.days === vm.autoClearDays)
                    onActivated: index => vm.autoClearDays = vm.clearPeriods[index].days
                }
            }
            Rectangle {
                visible: vm.autoClear
                Layout.fillWidth: true
                implicitHeight: warnRow.implicitHeight + 24
                radius: 12
                color: Qt.rgba(0.96, 0.62, 0.04, 0.14)
                border.color: Qt.rgba(0.96, 0.62, 0.04, 0.5)
                RowLayout {
                    id: warnRow
                    anchors.fill: parent
                    anchors.margins: 12
                    spacing: 10
                    Icon { name: "warning"; color: "#F59E0B"; size: 20 }
                    Label {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        color: Theme.foreground
                        font.pixelSize: 13
                        text: "Files are permanently deleted from your device. Make sure your PC backup is reliable before enabling this."
                    }
                }
            }

            PrimaryButton {
                objectName: "createSchedule"
                Layout.fillWidth: true
                Layout.topMargin: 8
                text: "Create schedule"
                busy: vm.saving
                onClicked: vm.save(nameField.text, sourceField.text, cronField.text)
            }
        }
    }
}
