import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnvale
import Tarnvale.App

// "Firewall / Port Blocking" of one device: a preset or the device's own port rules.
Page {
    id: root
    objectName: "firewallScreen"
    property string routeId
    title: "Firewall / Port Blocking"
    background: Item {}

    FirewallViewModel {
        id: vm
        objectName: "firewallVm"
        deviceId: root.routeId
    }

    header: Item {
        implicitHeight: 84
        RowLayout {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.leftMargin: 16
            anchors.rightMargin: 24
            ToolButton {
                objectName: "backButton"
                contentItem: Icon { name: "arrow_back"; color: Theme.foreground }
                onClicked: App.router.pop()
            }
            Label {
                Layout.fillWidth: true
                text: root.title
                textFormat: Text.PlainText
                font.pixelSize: 26
                font.weight: Font.Bold
                color: Theme.foreground
                elide: Text.ElideRight
            }
        }
    }

    BusyIndicator {
        anchors.centerIn: parent
        running: vm.loading
        visible: running
    }

    ColumnLayout {
        objectName: "firewallError"
        anchors.centerIn: parent
        width: Math.min(420, parent.width - 48)
        visible: vm.loadFailed
        spacing: 12
        Icon {
            Layout.alignment: Qt.AlignHCenter
            name: "error"
            color: Theme.error
        }
        Label {
            objectName: "firewallErrorText"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: vm.loadError
            textFormat: Text.PlainText
            color: Theme.foreground
        }
        PrimaryButton {
            objectName: "firewallRetry"
            Layout.alignment: Qt.AlignHCenter
            text: "Retry"
            onClicked: vm.retry()
        }
    }

    ScrollView {
        id: scroller
        anchors.fill: parent
        anchors.bottomMargin: 96
        visible: !vm.loading && vm.hasConfig
        contentWidth: availableWidth

        ColumnLayout {
            width: Math.min(760, scroller.availableWidth - 48)
            x: (scroller.availableWidth - width) / 2
            spacing: 12

            AppCard {
                objectName: "modeCard"
                Layout.fillWidth: true
                Layout.topMargin: 8
                implicitHeight: 76
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 18
                    anchors.rightMargin: 10
                    spacing: 14
                    Icon { name: "shield"; color: Theme.secondary; Layout.preferredWidth: 28 }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            objectName: "modeTitle"
                            Layout.fillWidth: true
                            text: vm.modeTitle
                            textFormat: Text.PlainText
                            color: Theme.foreground
                            font.pixelSize: 16
                            font.weight: Font.DemiBold
                        }
                        Label {
                            objectName: "modeSubtitle"
                            Layout.fillWidth: true
                            text: vm.modeSubtitle
                            textFormat: Text.PlainText
                            color: Theme.muted
                        }
                    }
                    Button {
                        objectName: "resetFirewall"
                        flat: true
                        enabled: !vm.saving
                        font.capitalization: Font.MixedCase
                        contentItem: RowLayout {
                            spacing: 6
                            Icon { name: "clear"; size: 20; color: parent.enabled ? Theme.secondary : Theme.outline }
                            Label { text: "Reset"; color: parent.enabled ? Theme.secondary : Theme.outline; font.weight: Font.DemiBold }
                        }
                        onClicked: vm.reset()
                    }
                }
            }

            AppCard {
                objectName: "presetsCard"
                visible: vm.showPresets
                Layout.fillWidth: true
                implicitHeight: presetsColumn.implicitHeight + 32
                ColumnLayout {
                    id: presetsColumn
                    anchors.fill: parent
                    anchors.margins: 16
                    spacing: 6
                    Label { text: "Quick Presets"; color: Theme.foreground; font.pixelSize: 16; font.weight: Font.DemiBold }
                    Label {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        text: "Tap a preset to apply it. Switching to a preset removes any custom rules."
                        color: Theme.muted
                        font.pixelSize: 13
                    }
                    Repeater {
                        model: vm.presets
                        RowLayout {
                            id: choice
                            required property var modelData
                            Layout.fillWidth: true
                            spacing: 4
                            RadioButton {
                                id: radio
                                objectName: "preset_" + choice.modelData.id
                                enabled: !vm.saving
                                checked: choice.modelData.selected
                                autoExclusive: false
                                // The choice shows what the backend applied, never a local guess.
                                onClicked: {
                                    checked = Qt.binding(() => choice.modelData.selected)
                                    vm.choosePreset(choice.modelData.id)
                                }
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 0
                                Label {
                                    Layout.fillWidth: true
                                    text: choice.modelData.name
                                    textFormat: Text.PlainText
                                    color: radio.enabled ? Theme.foreground : Theme.muted
                                }
                                Label {
                                    Layout.fillWidth: true
                                    visible: text.length > 0
                                    text: choice.modelData.description
                                    textFormat: Text.PlainText
                                    color: Theme.muted
                                    font.pixelSize: 12
                                    wrapMode: Text.Wrap
                                }
                                TapHandler {
                                    enabled: radio.enabled
                                    onTapped: radio.clicked()
                                }
                            }
                        }
                    }
                }
            }

            AppCard {
                objectName: "rulesCard"
                Layout.fillWidth: true
                Layout.bottomMargin: 16
                implicitHeight: rulesColumn.implicitHeight + 32
                ColumnLayout {
                    id: rulesColumn
                    anchors.fill: parent
                    anchors.margins: 16
                    spacing: 6
                    RowLayout {
                        Layout.fillWidth: true
                        Label {
                            Layout.fillWidth: true
                            text: "Custom Rules"
                            color: Theme.foreground
                            font.pixelSize: 16
                            font.weight: Font.DemiBold
                        }
                        Button {
                            objectName: "addRuleButton"
                            flat: true
                            enabled: !vm.saving
                            font.capitalization: Font.MixedCase
                            contentItem: RowLayout {
                                spacing: 6
                                Icon { name: "add"; size: 20; color: parent.enabled ? Theme.secondary : Theme.outline }
                                Label { text: "Add Rule"; color: parent.enabled ? Theme.secondary : Theme.outline; font.weight: Font.DemiBold }
                            }
                            onClicked: ruleDialog.openFresh()
                        }
                    }
                    Label {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        text: "Adding a custom rule switches the device to advanced mode."
                        color: Theme.muted
                        font.pixelSize: 13
                    }
                    Label {
                        objectName: "noRules"
                        visible: vm.rules.length === 0
                        text: "No custom rules."
                        color: Theme.muted
                        Layout.topMargin: 6
                    }
                    Repeater {
                        model: vm.rules
                        RowLayout {
                            id: row
                            required property var modelData
                            objectName: "rule_" + modelData.id
                            Layout.fillWidth: true
                            spacing: 12
                            Rectangle {
                                implicitWidth: badge.implicitWidth + 14
                                implicitHeight: 22
                                radius: 6
                                color: row.modelData.block ? Theme.error : "#34C759"
                                Label {
                                    id: badge
                                    anchors.centerIn: parent
                                    text: row.modelData.action
                                    textFormat: Text.PlainText
                                    color: "white"
                                    font.pixelSize: 11
                                    font.weight: Font.Bold
                                }
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 0
                                Label {
                                    objectName: "ruleLine"
                                    Layout.fillWidth: true
                                    text: row.modelData.line
                                    textFormat: Text.PlainText
                                    color: Theme.foreground
                                    font.family: "monospace"
                                }
                                Label {
                                    Layout.fillWidth: true
                                    visible: row.modelData.note.length > 0
                                    text: row.modelData.note
                                    textFormat: Text.PlainText
                                    color: Theme.muted
                                    opacity: 0.8
                                    font.pixelSize: 12
                                }
                            }
                            ToolButton {
                                objectName: "deleteRule"
                                enabled: !vm.saving
                                contentItem: Icon { name: "delete"; color: parent.enabled ? Theme.error : Theme.outline }
                                ToolTip.visible: hovered
                                ToolTip.text: "Delete rule"
                                onClicked: vm.deleteRule(row.modelData.id)
                            }
                        }
                    }
                }
            }
        }
    }

    Dialog {
        id: ruleDialog
        objectName: "addRuleDialog"
        function openFresh() {
            protocolBox.currentIndex = 0
            directionBox.currentIndex = 1
            actionBox.currentIndex = 0
            fromField.text = ""
            toField.text = ""
            noteField.text = ""
            fromField.errorText = ""
            toField.errorText = ""
            open()
        }
        anchors.centerIn: parent
        width: Math.min(360 + 48, root.width - 32)
        modal: true
        title: "Add Custom Rule"

        ColumnLayout {
            width: 360
            spacing: 10
            Label { text: "Protocol"; color: Theme.muted; font.pixelSize: 12 }
            ComboBox {
                id: protocolBox
                objectName: "protocolBox"
                Layout.fillWidth: true
                textRole: "label"
                valueRole: "value"
                model: [{ label: "TCP", value: "tcp" }, { label: "UDP", value: "udp" }, { label: "Both", value: "both" }]
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                AppTextField {
                    id: fromField
                    objectName: "portFromField"
                    Layout.fillWidth: true
                    label: "Port from"
                    field.validator: RegularExpressionValidator { regularExpression: /[0-9]*/ }
                    field.inputMethodHints: Qt.ImhDigitsOnly
                }
                AppTextField {
                    id: toField
                    objectName: "portToField"
                    Layout.fillWidth: true
                    label: "Port to"
                    field.validator: RegularExpressionValidator { regularExpression: /[0-9]*/ }
                    field.inputMethodHints: Qt.ImhDigitsOnly
                }
            }
            Label { text: "Direction"; color: Theme.muted; font.pixelSize: 12 }
            ComboBox {
                id: directionBox
                objectName: "directionBox"
                Layout.fillWidth: true
                textRole: "label"
                valueRole: "value"
                model: [{ label: "Inbound", value: "inbound" }, { label: "Outbound", value: "outbound" }, { label: "Both", value: "both" }]
            }
            Label { text: "Action"; color: Theme.muted; font.pixelSize: 12 }
            ComboBox {
                id: actionBox
                objectName: "actionBox"
                Layout.fillWidth: true
                textRole: "label"
                valueRole: "value"
                model: [{ label: "Block", value: "block" }, { label: "Allow", value: "allow" }]
            }
            AppTextField {
                id: noteField
                objectName: "ruleNoteField"
                Layout.fillWidth: true
                label: "Note (optional)"
            }
        }
        footer: DialogButtonBox {
            Button {
                text: "Cancel"
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "addRuleConfirm"
                text: "Add"
                flat: true
                onClicked: {
                    const problems = vm.validateRule(fromField.text, toField.text)
                    fromField.errorText = problems.from
                    toField.errorText = problems.to
                    if (problems.from.length === 0 && problems.to.length === 0) {
                        ruleDialog.close()
                        vm.addRule(protocolBox.currentValue, fromField.text, toField.text, directionBox.currentValue,
                                   actionBox.currentValue, noteField.text)
                    }
                }
            }
        }
    }
}
