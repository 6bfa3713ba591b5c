import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnvale
import Tarnvale.App

// One device: its name (edited in place), platform, addresses, live connections, sharing,
// file sync entries, settings and firewall, and revoking it.
Page {
    id: root
    objectName: "deviceDetailScreen"
    property string routeId
    property bool editing: false
    title: "Device Detail"
    background: Item {}

    DeviceDetailViewModel {
        id: vm
        objectName: "detailVm"
        deviceId: root.routeId
        shown: root.visible && root.Window.visibility !== Window.Hidden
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
                textFormat: Text.PlainText
                font.pixelSize: 20
                font.weight: Font.DemiBold
                color: Theme.foreground
            }
            Item {
                visible: vm.loaded
                implicitWidth: shareAction.implicitWidth
                implicitHeight: shareAction.implicitHeight
                ToolButton {
                    id: shareAction
                    objectName: "shareAction"
                    anchors.fill: parent
                    enabled: vm.sharingAllowed
                    contentItem: Icon { name: "person_add"; color: shareAction.enabled ? Theme.secondary : Theme.outline }
                    onClicked: shareSheet.show([], vm.shareTarget())
                }
                HoverHandler { id: shareHover }
                ToolTip.visible: shareHover.hovered
                ToolTip.text: vm.sharingAllowed ? "Share device" : "Turn on sharing to invite users"
            }
        }
    }

    ShareDeviceSheet {
        id: shareSheet
    }

    // A settings row: title, explanation and a switch that shows the device's saved value.
    component SettingRow: RowLayout {
        id: setting
        property string title
        property string detail
        property bool value
        signal toggled(bool on)
        Layout.fillWidth: true
        spacing: 12
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label { Layout.fillWidth: true; textFormat: Text.PlainText; text: setting.title; color: Theme.foreground; font.weight: Font.DemiBold }
            Label { Layout.fillWidth: true; textFormat: Text.PlainText; text: setting.detail; color: Theme.muted; font.pixelSize: 12; wrapMode: Text.Wrap }
        }
        Switch {
            objectName: setting.objectName + "Switch"
            enabled: vm.busyKeys.indexOf("update") < 0
            checked: setting.value
            onToggled: {
                const wanted = checked
                checked = Qt.binding(() => setting.value)
                setting.toggled(wanted)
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
        objectName: "detailScroll"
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

            // This machine's node stopped asking for root rights after a cancelled prompt.
            AppCard {
                objectName: "nodePausedCard"
                visible: vm.nodePaused
                Layout.fillWidth: true
                implicitHeight: pausedRow.implicitHeight + 32
                RowLayout {
                    id: pausedRow
                    anchors.fill: parent
                    anchors.margins: 16
                    spacing: 12
                    Icon { name: "pause_circle"; size: 24; color: Theme.error }
                    Label {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        color: Theme.foreground
                        text: "This machine's node is paused: the administrator prompt was cancelled or refused. Its peers and exit service stay as they were until you try again."
                    }
                    Button {
                        objectName: "resumeNode"
                        text: "Try Again"
                        onClicked: vm.resumeNode()
                    }
                }
            }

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
                            textFormat: Text.PlainText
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
                            enabled: vm.busyKeys.indexOf("update") < 0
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
                    Label { textFormat: Text.PlainText; text: vm.platformLine; color: Theme.foreground; font.pixelSize: 16 }
                    Label {
                        visible: vm.appVersionLine.length > 0
                        text: vm.appVersionLine
                        textFormat: Text.PlainText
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
                        Label { objectName: "publicIp"; textFormat: Text.PlainText; text: vm.publicIpv4; color: Theme.foreground }
                    }
                    RowLayout {
                        visible: vm.localIpv4.length > 0
                        spacing: 10
                        Icon { name: "router"; size: 20; color: Theme.secondary }
                        Label { text: "Local IP"; color: Theme.muted }
                        Label { objectName: "localIp"; textFormat: Text.PlainText; text: vm.localIpv4; color: Theme.foreground }
                    }
                }
            }

            // The address inside the mesh, to ping or ssh the device.
            AppCard {
                objectName: "meshCard"
                Layout.fillWidth: true
                visible: vm.meshIpv4.length > 0
                implicitHeight: meshRow.implicitHeight + 24
                RowLayout {
                    id: meshRow
                    anchors.fill: parent
                    anchors.leftMargin: 16
                    anchors.rightMargin: 8
                    spacing: 10
                    Icon { name: "hub"; size: 20; color: Theme.secondary }
                    Label { text: "Mesh IP"; color: Theme.muted }
                    Label {
                        objectName: "meshIp"
                        Layout.fillWidth: true
                        text: vm.meshIpv4
                        textFormat: Text.PlainText
                        color: Theme.foreground
                        font.family: "monospace"
                        elide: Text.ElideRight
                    }
                    ToolButton {
                        objectName: "copyMeshIp"
                        ToolTip.text: "Copy mesh IP"
                        ToolTip.visible: hovered
                        contentItem: Icon { name: "content_copy"; size: 18; color: Theme.secondary }
                        onClicked: vm.copyMeshIp()
                    }
                }
            }

            // This machine while it serves: its peers and its exit's health, from the helper.
            AppCard {
                objectName: "nodeCard"
                visible: vm.showNode
                Layout.fillWidth: true
                implicitHeight: nodeColumn.implicitHeight + 32
                ColumnLayout {
                    id: nodeColumn
                    anchors.fill: parent
                    anchors.margins: 16
                    spacing: 8
                    Label {
                        text: "This Node"
                        color: Theme.foreground
                        font.pixelSize: 16
                        font.weight: Font.DemiBold
                    }
                    Label {
                        visible: vm.nodeStatus === "loading"
                        text: "Reading the node's status…"
                        color: Theme.muted
                    }
                    Label {
                        objectName: "nodeError"
                        Layout.fillWidth: true
                        visible: vm.nodeError.length > 0
                        text: vm.nodeError
                        textFormat: Text.PlainText
                        color: Theme.error
                        wrapMode: Text.Wrap
                    }
                    Repeater {
                        model: vm.exitWarnings
                        RowLayout {
                            id: warning
                            required property string modelData
                            required property int index
                            Layout.fillWidth: true
                            spacing: 8
                            Icon { name: "warning"; size: 20; color: Theme.error; Layout.alignment: Qt.AlignTop }
                            Label {
                                objectName: "exitWarning_" + warning.index
                                Layout.fillWidth: true
                                text: warning.modelData
                                textFormat: Text.PlainText
                                color: Theme.error
                                wrapMode: Text.Wrap
                            }
                        }
                    }
                    Label {
                        objectName: "exitOff"
                        visible: vm.nodeStatus === "loaded" && !vm.exitOn
                        text: "Exit service is off: no device uses this machine as its exit."
                        color: Theme.muted
                    }
                    GridLayout {
                        visible: vm.exitOn
                        columns: 2
                        columnSpacing: 16
                        rowSpacing: 4
                        Repeater {
                            model: vm.exitRows
                            Label {
                                required property var modelData
                                required property int index
                                Layout.row: index
                                Layout.column: 0
                                text: modelData.label
                                color: Theme.muted
                            }
                        }
                        Repeater {
                            model: vm.exitRows
                            Label {
                                required property var modelData
                                required property int index
                                objectName: "exitRow_" + modelData.label
                                Layout.row: index
                                Layout.column: 1
                                text: modelData.value
                                textFormat: Text.PlainText
                                color: modelData.ok ? Theme.foreground : Theme.error
                            }
                        }
                    }
                    Label {
                        visible: vm.nodeStatus === "loaded"
                        text: "Peers"
                        color: Theme.muted
                        font.pixelSize: 12
                    }
                    Label {
                        objectName: "noNodePeers"
                        visible: vm.nodeStatus === "loaded" && vm.nodePeers.length === 0
                        text: "No peers are connected to this node."
                        color: Theme.muted
                    }
                    Repeater {
                        model: vm.nodePeers
                        RowLayout {
                            id: peer
                            required property var modelData
                            required property int index
                            objectName: "nodePeer_" + index
                            Layout.fillWidth: true
                            spacing: 14
                            Icon { name: "devices"; color: Theme.secondary; Layout.preferredWidth: 28 }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 1
                                Label {
                                    objectName: "nodePeerName"
                                    Layout.fillWidth: true
                                    text: peer.modelData.name
                                    textFormat: Text.PlainText
                                    color: Theme.foreground
                                    font.weight: Font.Bold
                                    elide: Text.ElideRight
                                }
                                Label {
                                    objectName: "nodePeerHandshake"
                                    text: peer.modelData.handshake
                                    textFormat: Text.PlainText
                                    color: Theme.muted
                                    font.pixelSize: 12
                                }
                                Label {
                                    objectName: "nodePeerTraffic"
                                    text: peer.modelData.traffic
                                    textFormat: Text.PlainText
                                    color: Theme.muted
                                    font.pixelSize: 12
                                }
                            }
                        }
                    }
                }
            }

            AppCard {
                objectName: "connectionsCard"
                Layout.fillWidth: true
                implicitHeight: connectionsColumn.implicitHeight + 32
                ColumnLayout {
                    id: connectionsColumn
                    anchors.fill: parent
                    anchors.margins: 16
                    spacing: 8
                    RowLayout {
                        Layout.fillWidth: true
                        Label {
                            Layout.fillWidth: true
                            text: "Active Connections"
                            color: Theme.foreground
                            font.pixelSize: 16
                            font.weight: Font.DemiBold
                        }
                        ToolButton {
                            id: refreshButton
                            objectName: "refreshConnections"
                            enabled: !vm.connectionsLoading
                            contentItem: Icon { name: "refresh"; color: refreshButton.enabled ? Theme.secondary : Theme.muted }
                            ToolTip.visible: hovered
                            ToolTip.text: "Refresh"
                            onClicked: vm.refreshConnections()
                        }
                    }
                    // Only the first fetch: a refresh keeps the rows and greys its button instead.
                    ProgressBar {
                        objectName: "connectionsProgress"
                        Layout.fillWidth: true
                        visible: vm.connectionsStatus === "loading"
                        indeterminate: true
                    }
                    Label {
                        objectName: "connectionsError"
                        visible: vm.connectionsStatus === "error"
                        text: "Unable to load active connections."
                        color: Theme.error
                    }
                    Label {
                        objectName: "noConnections"
                        Layout.fillWidth: true
                        visible: vm.connectionsStatus === "empty"
                        text: "No active VPN sessions are routing through this device."
                        color: Theme.muted
                        wrapMode: Text.Wrap
                    }
                    Repeater {
                        model: vm.connectionsStatus === "loaded" ? vm.connections : []
                        RowLayout {
                            id: connection
                            required property var modelData
                            required property int index
                            objectName: "connection_" + index
                            Layout.fillWidth: true
                            spacing: 14
                            Icon { name: connection.modelData.exit ? "public" : "sync_alt"; color: Theme.secondary; Layout.preferredWidth: 28 }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 1
                                Label {
                                    Layout.fillWidth: true
                                    text: connection.modelData.title
                                    textFormat: Text.PlainText
                                    color: Theme.foreground
                                    font.weight: Font.Bold
                                    elide: Text.ElideRight
                                    maximumLineCount: 1
                                }
                                Label { Layout.fillWidth: true; textFormat: Text.PlainText; text: connection.modelData.route; color: Theme.muted; font.pixelSize: 12 }
                                Label {
                                    objectName: "connectionActivity"
                                    Layout.fillWidth: true
                                    text: connection.modelData.activity
                                    textFormat: Text.PlainText
                                    color: Theme.muted
                                    font.pixelSize: 12
                                }
                            }
                        }
                    }
                }
            }

            AppCard {
                objectName: "shareCard"
                Layout.fillWidth: true
                implicitHeight: 72
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 16
                    anchors.rightMargin: 12
                    spacing: 14
                    Icon { name: "share"; color: Theme.secondary; Layout.preferredWidth: 28 }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label { Layout.fillWidth: true; text: "Share Device"; color: Theme.foreground; font.weight: Font.DemiBold }
                        Label {
                            objectName: "shareSubtitle"
                            Layout.fillWidth: true
                            text: vm.sharingAllowed ? "Invite another user to use this device" : "Turn on Sharing Allowed to send invites"
                            textFormat: Text.PlainText
                            color: Theme.muted
                        }
                    }
                    Button {
                        objectName: "inviteButton"
                        text: "Invite"
                        enabled: vm.sharingAllowed
                        font.capitalization: Font.MixedCase
                        onClicked: shareSheet.show([], vm.shareTarget())
                    }
                }
            }

            AppCard {
                objectName: "fileSyncTile"
                visible: vm.isThisMachine
                Layout.fillWidth: true
                implicitHeight: 68
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 16
                    anchors.rightMargin: 12
                    spacing: 14
                    Icon { name: "sync"; color: Theme.secondary; Layout.preferredWidth: 28 }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label { Layout.fillWidth: true; text: "File Sync"; color: Theme.foreground; font.weight: Font.DemiBold }
                        Label { Layout.fillWidth: true; textFormat: Text.PlainText; text: "Manage sync schedules for " + vm.name; color: Theme.muted }
                    }
                    Icon { name: "chevron_right"; color: Theme.muted }
                }
                TapHandler { onTapped: App.router.push("/profile/filesync") }
            }

            AppCard {
                objectName: "hostFoldersTile"
                visible: vm.canHostFolders
                Layout.fillWidth: true
                implicitHeight: 72
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 16
                    anchors.rightMargin: 12
                    spacing: 14
                    Icon { name: "folder_shared"; color: Theme.secondary; Layout.preferredWidth: 28 }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label { Layout.fillWidth: true; text: "Host Folders"; color: Theme.foreground; font.weight: Font.DemiBold }
                        Label {
                            Layout.fillWidth: true
                            text: "Expose folders on " + vm.name + " for phone sync"
                            textFormat: Text.PlainText
                            color: Theme.muted
                            wrapMode: Text.Wrap
                        }
                    }
                    Button {
                        objectName: "setUpHost"
                        text: "Set up"
                        font.capitalization: Font.MixedCase
                        onClicked: App.router.push("/profile/filesync/host")
                    }
                }
                TapHandler { onTapped: App.router.push("/profile/filesync/host") }
            }

            AppCard {
                objectName: "settingsCard"
                Layout.fillWidth: true
                implicitHeight: settingsColumn.implicitHeight + 32
                ColumnLayout {
                    id: settingsColumn
                    anchors.fill: parent
                    anchors.margins: 16
                    spacing: 10
                    SettingRow {
                        objectName: "nodeApproved"
                        title: "Node Approved"
                        detail: "Allow as a peer in the mesh"
                        value: vm.nodeApproved
                        onToggled: (on) => vm.setNodeApproved(on)
                    }
                    Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.outline }
                    SettingRow {
                        objectName: "exitNodeCapable"
                        title: "Exit Node Capable"
                        detail: "Route internet traffic through device"
                        value: vm.exitNodeCapable
                        onToggled: (on) => vm.setExitNodeCapable(on)
                    }
                    Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.outline; visible: vm.showLocalExit }
                    SettingRow {
                        objectName: "localExit"
                        visible: vm.showLocalExit
                        title: "Exit Traffic Uses Local Network"
                        detail: "When this device is on VPN, forwarded exit-node traffic bypasses that VPN and exits on the local Wi-Fi/Ethernet network."
                        value: vm.preferLocalExit
                        onToggled: (on) => vm.setPreferLocalExit(on)
                    }
                    Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.outline; visible: vm.showProxyTunnel }
                    SettingRow {
                        objectName: "proxyTunnel"
                        visible: vm.showProxyTunnel
                        title: "Use Proxy Tunnel For This PC"
                        detail: "Route this PC through a local proxy over the VPN session instead of installing a system-wide tunnel. Phone exit-node traffic stays on the local helper path."
                        value: vm.proxyTunnel
                        onToggled: (on) => vm.setProxyTunnel(on)
                    }
                    Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.outline }
                    SettingRow {
                        objectName: "sharingAllowed"
                        title: "Sharing Allowed"
                        detail: "Let others share this device"
                        value: vm.sharingAllowed
                        onToggled: (on) => vm.setSharingAllowed(on)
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
                    Icon { name: "shield"; color: Theme.secondary; Layout.preferredWidth: 28 }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label { Layout.fillWidth: true; text: "Firewall / Port Blocking"; color: Theme.foreground; font.weight: Font.DemiBold }
                        Label { Layout.fillWidth: true; text: "Manage presets and custom port rules"; color: Theme.muted }
                    }
                    Icon { name: "chevron_right"; color: Theme.muted }
                }
                TapHandler {
                    onTapped: App.router.push("/devices/" + encodeURIComponent(vm.deviceId) + "/firewall")
                }
            }

            Button {
                objectName: "revokeButton"
                enabled: vm.busyKeys.indexOf("revoke") < 0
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
