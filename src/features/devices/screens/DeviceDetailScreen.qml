import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnvale
import Tarnvale.App

// One device: its name (edited in place), platform and addresses, and revoking it.
Page {
    id: root
    objectName: "deviceDetailScreen"
    property string routeId
    property bool editing: false
    title: "Device Detail"
    background: Item {}

    DeviceDetailViewModel {
        id: vm
        deviceId: root.routeId
        // While not editing, the editor follows the device's current name.
        onNameChanged: if (!root.editing) nameEditor.text = vm.name
    }

    function save() {
        if (vm.saveName(nameEditor.text))
            root.editing = false
    }

    header: Item {
        implicitHeight: 64
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 12
            anchors.rightMargin: 24
            spacing: 8
            ToolButton {
                objectName: "detailBack"
                implicitWidth: 44
                implicitHeight: 44
                contentItem: Icon { name: "arrow_back"; color: Theme.foreground }
                onClicked: App.router.pop()
            }
            Label {
                Layout.fillWidth: true
                text: root.title
                font.pixelSize: 20
                font.weight: Font.DemiBold
                color: Theme.foreground
            }
        }
    }

    BusyIndicator {
        anchors.centerIn: parent
        running: !vm.loaded
        visible: running
    }

    Flickable {
        id: flick
        anchors.fill: parent
        anchors.bottomMargin: 96
        visible: vm.loaded
        contentWidth: width
        contentHeight: column.implicitHeight + 32
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(720, flick.width - 48)
            x: (flick.width - width) / 2
            y: 8
            spacing: 12

            AppCard {
                Layout.fillWidth: true
                implicitHeight: nameColumn.implicitHeight + 32
                ColumnLayout {
                    id: nameColumn
                    anchors.fill: parent
                    anchors.margins: 16
                    spacing: 6
                    Label { text: "Device Name"; color: Theme.muted; font.pixelSize: 12 }
                    RowLayout {
                        Layout.fillWidth: true
                        Label {
                            objectName: "deviceName"
                            Layout.fillWidth: true
                            visible: !root.editing
                            text: vm.name
                            font.pixelSize: 18
                            font.weight: Font.DemiBold
                            color: Theme.foreground
                            elide: Text.ElideRight
                        }
                        TextField {
                            id: nameEditor
                            objectName: "deviceNameEditor"
                            Layout.fillWidth: true
                            visible: root.editing
                            onAccepted: root.save()
                        }
                        ToolButton {
                            objectName: "editName"
                            visible: !root.editing
                            contentItem: Icon { name: "edit"; size: 20; color: Theme.foreground }
                            onClicked: {
                                root.editing = true
                                nameEditor.forceActiveFocus()
                            }
                        }
                        ToolButton {
                            objectName: "saveName"
                            visible: root.editing
                            contentItem: Icon { name: "check"; size: 20; color: Theme.foreground }
                            onClicked: root.save()
                        }
                        ToolButton {
                            objectName: "cancelName"
                            visible: root.editing
                            contentItem: Icon { name: "close"; size: 20; color: Theme.foreground }
                            onClicked: {
                                root.editing = false
                                nameEditor.text = vm.name
                            }
                        }
                    }
                }
            }

            AppCard {
                Layout.fillWidth: true
                implicitHeight: platformColumn.implicitHeight + 32
                ColumnLayout {
                    id: platformColumn
                    anchors.fill: parent
                    anchors.margins: 16
                    spacing: 4
                    Label { text: "Platform"; color: Theme.muted; font.pixelSize: 12 }
                    Label { text: vm.platformLine; color: Theme.foreground; font.pixelSize: 16 }
                    Label {
                        visible: vm.appVersionLine.length > 0
                        text: vm.appVersionLine
                        color: Theme.muted
                        font.pixelSize: 12
                    }
                }
            }

            AppCard {
                Layout.fillWidth: true
                visible: vm.showNetwork
                implicitHeight: networkColumn.implicitHeight + 32
                ColumnLayout {
                    id: networkColumn
                    anchors.fill: parent
                    anchors.margins: 16
                    spacing: 8
                    Label { text: "Network"; color: Theme.muted; font.pixelSize: 12 }
                    RowLayout {
                        visible: vm.publicIpv4.length > 0
                        spacing: 10
                        Icon { name: "public"; size: 20; color: Theme.secondary }
                        Label { text: "Public IP"; color: Theme.muted }
                        Label { objectName: "publicIp"; text: vm.publicIpv4; color: Theme.foreground }
                    }
                    RowLayout {
                        visible: vm.localIpv4.length > 0
                        spacing: 10
                        Icon { name: "router"; size: 20; color: Theme.secondary }
                        Label { text: "Local IP"; color: Theme.muted }
                        Label { objectName: "localIp"; text: vm.localIpv4; color: Theme.foreground }
                    }
                }
            }

            AppCard {
                objectName: "firewallTile"
                Layout.fillWidth: true
                implicitHeight: 68
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 16
                    anchors.rightMargin: 12
                    spacing: 14
                    Icon { name: "shield"; color: Theme.secondary }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label { text: "Firewall / Port Blocking"; color: Theme.foreground; font.weight: Font.DemiBold }
                        Label { text: "Manage presets and custom port rules"; color: Theme.muted }
                    }
                    Icon { name: "chevron_right"; color: Theme.muted }
                }
                TapHandler {
                    onTapped: App.router.push("/devices/" + encodeURIComponent(vm.deviceId) + "/firewall")
                }
            }

            Button {
                objectName: "revokeButton"
                Layout.fillWidth: true
                text: "Revoke Device"
                flat: true
                font.capitalization: Font.MixedCase
                contentItem: Label {
                    text: "Revoke Device"
                    color: Theme.error
                    horizontalAlignment: Text.AlignHCenter
                    font.weight: Font.DemiBold
                }
                background: Rectangle {
                    radius: Theme.inputRadius
                    color: "transparent"
                    border.width: 1
                    border.color: Theme.error
                    implicitHeight: 48
                }
                onClicked: revokeDialog.open()
            }
        }
    }

    Dialog {
        id: revokeDialog
        objectName: "revokeDialog"
        anchors.centerIn: parent
        width: Math.min(440, root.width - 48)
        modal: true
        title: "Revoke Device"
        Label {
            width: parent.width
            wrapMode: Text.Wrap
            text: "This device will be removed from your account and lose VPN access. This action cannot be undone."
        }
        footer: DialogButtonBox {
            Button {
                text: "Cancel"
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "revokeConfirm"
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
                contentItem: Label { text: "Revoke"; color: Theme.error; font.weight: Font.DemiBold }
            }
        }
        onAccepted: vm.revoke()
    }
}
