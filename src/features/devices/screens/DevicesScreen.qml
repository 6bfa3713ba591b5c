import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnvale
import Tarnvale.App

// "My Devices": the account's devices, registering this machine and reconnecting it to an
// existing record.
Page {
    id: root
    objectName: "devicesScreen"
    property string routeId
    title: "My Devices"
    background: Item {}

    DevicesViewModel {
        id: vm
        // The shell keeps this page while other tabs or pages are on top, and the window may sit
        // in the tray: refresh only what someone can see.
        shown: root.visible && root.Window.visibility !== Window.Hidden
    }

    function startRegister() {
        const already = vm.alreadyRegisteredMessage()
        if (already.length > 0) {
            alreadyDialog.text = already
            alreadyDialog.open()
        } else {
            nameField.text = ""
            registerDialog.open()
        }
    }
    function startReconnect() {
        const candidates = vm.reconnectCandidates()
        if (candidates.length === 0)
            return
        chooseDialog.candidates = candidates
        chooseDialog.open()
    }

    header: Item {
        implicitHeight: 84
        Label {
            anchors.bottom: parent.bottom
            anchors.left: parent.left
            anchors.leftMargin: 28
            text: root.title
            textFormat: Text.PlainText
            font.pixelSize: 26
            font.weight: Font.Bold
            color: Theme.foreground
        }
        ProgressBar {
            anchors.bottom: parent.bottom
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.margins: 4
            indeterminate: true
            visible: vm.refreshing || vm.busy
        }
    }

    BusyIndicator {
        anchors.centerIn: parent
        running: vm.status === "loading"
        visible: running
    }

    ColumnLayout {
        objectName: "devicesError"
        anchors.centerIn: parent
        width: Math.min(420, parent.width - 48)
        visible: vm.status === "error"
        spacing: 12
        Icon {
            Layout.alignment: Qt.AlignHCenter
            name: "error_outline"
            size: 48
            color: Theme.error
        }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: vm.errorMessage
            textFormat: Text.PlainText
            color: Theme.foreground
        }
        PrimaryButton {
            objectName: "devicesRetry"
            Layout.alignment: Qt.AlignHCenter
            text: "Retry"
            onClicked: vm.refresh()
        }
    }

    ColumnLayout {
        objectName: "devicesEmpty"
        anchors.centerIn: parent
        width: Math.min(420, parent.width - 48)
        visible: vm.status === "loaded" && vm.devices.length === 0
        spacing: 12
        Icon {
            Layout.alignment: Qt.AlignHCenter
            name: "devices"
            size: 56
            color: Theme.muted
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "No devices registered yet."
            color: Theme.muted
        }
        PrimaryButton {
            Layout.alignment: Qt.AlignHCenter
            text: "Register This Device"
            iconName: "add"
            onClicked: root.startRegister()
        }
    }

    ListView {
        id: list
        objectName: "devicesList"
        anchors.fill: parent
        anchors.bottomMargin: 96 // clear of the floating tab bar
        visible: vm.status === "loaded" && vm.devices.length > 0
        clip: true
        spacing: 8
        model: vm.devices
        boundsBehavior: Flickable.DragOverBounds
        ScrollBar.vertical: ScrollBar {}
        // Pull down past the top to refresh.
        onDragEnded: if (contentY < -72) vm.refresh()

        header: ColumnLayout {
            width: Math.min(760, list.width - 48)
            x: (list.width - width) / 2
            spacing: 12
            Item { implicitHeight: 4 }
            AppCard {
                objectName: "reconnectCard"
                visible: !vm.localDeviceKnown
                Layout.fillWidth: true
                implicitHeight: reconnectColumn.implicitHeight + 40
                color: Qt.rgba(0.18, 0.42, 1.0, 0.14)
                border.color: Qt.rgba(0.35, 0.66, 1.0, 0.45)
                ColumnLayout {
                    id: reconnectColumn
                    anchors.fill: parent
                    anchors.margins: 20
                    spacing: 8
                    Label {
                        text: "Existing setup detected?"
                        font.pixelSize: 17
                        font.weight: Font.DemiBold
                        color: Theme.foreground
                    }
                    Label {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        text: "Reconnect this installation to an existing device record to keep its shares and settings."
                        color: Theme.muted
                    }
                    Button {
                        objectName: "reconnectButton"
                        text: "Reconnect Existing Device"
                        flat: true
                        font.capitalization: Font.MixedCase
                        onClicked: root.startReconnect()
                    }
                }
            }
            PrimaryButton {
                objectName: "registerButton"
                Layout.alignment: Qt.AlignRight
                text: "Register This Device"
                iconName: "add"
                onClicked: root.startRegister()
            }
            Item { implicitHeight: 4 }
        }

        delegate: ItemDelegate {
            id: tile
            required property var modelData
            objectName: "deviceTile_" + modelData.id
            width: Math.min(760, list.width - 48)
            x: (list.width - width) / 2
            height: 76
            background: AppCard {
                color: tile.hovered ? Qt.rgba(0.10, 0.15, 0.28, 0.85) : Theme.card
            }
            onClicked: App.router.push("/devices/" + encodeURIComponent(modelData.id))
            contentItem: RowLayout {
                spacing: 16
                Item {
                    implicitWidth: 40
                    implicitHeight: 40
                    Icon {
                        anchors.centerIn: parent
                        name: tile.modelData.icon
                        size: 32
                        color: Theme.secondary
                    }
                    Rectangle {
                        objectName: "onlineDot"
                        width: 12
                        height: 12
                        radius: 6
                        anchors.right: parent.right
                        anchors.bottom: parent.bottom
                        color: tile.modelData.online ? "#34C759" : "#6B7280"
                        border.width: 2
                        border.color: Theme.surface
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        Layout.fillWidth: true
                        text: tile.modelData.name
                        textFormat: Text.PlainText
                        font.pixelSize: 16
                        font.weight: Font.DemiBold
                        color: Theme.foreground
                        elide: Text.ElideRight
                    }
                    Label {
                        Layout.fillWidth: true
                        text: tile.modelData.subtitle
                        textFormat: Text.PlainText
                        color: Theme.muted
                        elide: Text.ElideRight
                    }
                }
                StatusBadge {
                    visible: tile.modelData.node
                    label: "Node"
                    tint: "#14B8A6"
                }
                StatusBadge {
                    visible: tile.modelData.exit
                    label: "Exit"
                    tint: "#6366F1"
                }
            }
        }
    }

    Dialog {
        id: alreadyDialog
        property alias text: alreadyText.text
        anchors.centerIn: parent
        width: Math.min(440, root.width - 48)
        modal: true
        title: "Already Registered"
        standardButtons: Dialog.Ok
        Label {
            id: alreadyText
            textFormat: Text.PlainText
            objectName: "alreadyRegisteredText"
            width: parent.width
            wrapMode: Text.Wrap
        }
    }

    Dialog {
        id: registerDialog
        objectName: "registerDialog"
        anchors.centerIn: parent
        width: Math.min(440, root.width - 48)
        modal: true
        title: "Register This Device"
        onOpened: nameField.field.forceActiveFocus()
        ColumnLayout {
            width: parent.width
            AppTextField {
                id: nameField
                objectName: "deviceNameField"
                Layout.fillWidth: true
                label: "Device Name"
                placeholder: "e.g. My Laptop"
                onAccepted: if (registerConfirm.enabled) registerConfirm.clicked()
            }
        }
        footer: DialogButtonBox {
            Button {
                text: "Cancel"
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                id: registerConfirm
                objectName: "registerConfirm"
                text: "Register"
                flat: true
                enabled: nameField.text.trim().length > 0
                onClicked: {
                    if (vm.registerThisDevice(nameField.text))
                        registerDialog.close()
                }
            }
        }
    }

    Dialog {
        id: chooseDialog
        objectName: "reconnectChooser"
        property var candidates: []
        anchors.centerIn: parent
        width: Math.min(480, root.width - 48)
        modal: true
        title: "Reconnect this installation"
        ColumnLayout {
            width: parent.width
            spacing: 8
            Label {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: "Choose the existing record for this device. Its shares, groups, sync settings, and approvals will be preserved."
                color: Theme.muted
            }
            Repeater {
                model: chooseDialog.candidates
                delegate: ItemDelegate {
                    required property var modelData
                    objectName: "candidate_" + modelData.id
                    Layout.fillWidth: true
                    icon.name: ""
                    contentItem: RowLayout {
                        spacing: 12
                        Icon { name: "devices"; size: 24; color: Theme.secondary }
                        ColumnLayout {
                            spacing: 0
                            Label { textFormat: Text.PlainText; text: modelData.name; font.weight: Font.DemiBold; color: Theme.foreground }
                            Label { textFormat: Text.PlainText; text: modelData.detail; color: Theme.muted; font.pixelSize: 12 }
                        }
                    }
                    onClicked: {
                        chooseDialog.close()
                        confirmDialog.deviceId = modelData.id
                        confirmDialog.text = vm.reconnectQuestion(modelData.name)
                        confirmDialog.open()
                    }
                }
            }
        }
    }

    Dialog {
        id: confirmDialog
        objectName: "reconnectConfirm"
        property string deviceId
        property alias text: confirmText.text
        anchors.centerIn: parent
        width: Math.min(440, root.width - 48)
        modal: true
        title: "Reconnect device?"
        Label {
            id: confirmText
            textFormat: Text.PlainText
            width: parent.width
            wrapMode: Text.Wrap
        }
        footer: DialogButtonBox {
            Button {
                text: "Cancel"
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "reconnectAccept"
                text: "Reconnect"
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onAccepted: vm.reconnect(deviceId)
    }
}
