import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnvale

// "Remote Bridge" and "Auto-Connect Pairing": the account's headless Linux nodes, managed from
// here. Shown only when the device list has such a node.
ColumnLayout {
    id: panels
    objectName: "headlessPanels"
    spacing: 16
    visible: nodes.show

    HeadlessNodesViewModel {
        id: nodes
        objectName: "headlessVm"
    }

    component Dot: Rectangle {
        property bool online
        implicitWidth: 10
        implicitHeight: 10
        radius: 5
        color: online ? "#22E06B" : "#6B7280"
    }

    component PanelHeading: ColumnLayout {
        property string title
        property string line
        Layout.fillWidth: true
        spacing: 2
        Label { Layout.fillWidth: true; textFormat: Text.PlainText; text: parent.title; color: Theme.foreground; font.pixelSize: 18; font.weight: Font.Bold }
        Label { Layout.fillWidth: true; textFormat: Text.PlainText; text: parent.line; color: Theme.muted }
    }

    // One choice in a picker sheet.
    component Choice: ItemDelegate {
        id: choice
        property string title
        property string line
        property bool current: false
        Layout.fillWidth: true
        highlighted: current
        contentItem: RowLayout {
            spacing: 12
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 0
                Label { Layout.fillWidth: true; textFormat: Text.PlainText; text: choice.title; color: choice.enabled ? Theme.foreground : Theme.muted }
                Label {
                    Layout.fillWidth: true
                    visible: text.length > 0
                    text: choice.line
                    textFormat: Text.PlainText
                    color: Theme.muted
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                }
            }
            Icon { visible: choice.current; name: "check"; color: Theme.secondary }
        }
    }

    // A full-width choice button in the app's input style: rounded, outlined, on the card's fill.
    component OutlinedChoiceButton: Button {
        id: choiceButton
        property string iconName
        property string textName: "choiceText"
        Layout.fillWidth: true
        implicitHeight: 44
        topInset: 0
        bottomInset: 0
        font.capitalization: Font.MixedCase
        contentItem: Item {
            implicitHeight: 24
            implicitWidth: choiceRow.implicitWidth
            Row {
                id: choiceRow
                anchors.centerIn: parent
                spacing: 8
                Icon {
                    id: choiceIcon
                    anchors.verticalCenter: parent.verticalCenter
                    visible: choiceButton.iconName.length > 0
                    name: choiceButton.iconName
                    size: 20
                    color: Theme.secondary
                }
                Label {
                    objectName: choiceButton.textName
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.min(implicitWidth, choiceButton.availableWidth - (choiceIcon.visible ? choiceIcon.width + 8 : 0))
                    text: choiceButton.text
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    color: Theme.foreground
                    font.weight: Font.DemiBold
                }
            }
        }
        background: Rectangle {
            radius: Theme.inputRadius
            opacity: choiceButton.enabled ? 1 : 0.45
            color: choiceButton.down ? Qt.rgba(0.35, 0.66, 1.0, 0.18) : (choiceButton.hovered ? Qt.rgba(0.35, 0.66, 1.0, 0.10) : Theme.inputFill)
            border.width: 1
            border.color: choiceButton.visualFocus ? Theme.secondary : Theme.inputBorder
        }
    }

    AppCard {
        objectName: "bridgePanel"
        Layout.fillWidth: true
        implicitHeight: bridgeColumn.implicitHeight + 40
        ColumnLayout {
            id: bridgeColumn
            anchors.fill: parent
            anchors.margins: 20
            spacing: 12
            PanelHeading { title: "Remote Bridge"; line: "Control L2 bridge on your headless devices" }
            Repeater {
                model: nodes.nodeRows
                ColumnLayout {
                    id: bridgeRow
                    required property var modelData
                    objectName: "bridgeRow_" + modelData.deviceName
                    Layout.fillWidth: true
                    spacing: 8
                    BridgeRowViewModel {
                        id: bridge
                        deviceId: bridgeRow.modelData.id
                    }
                    // The node left the list: a sheet opened from this row has nothing to act on.
                    Component.onDestruction: {
                        if (pairSheet.bridge === bridge) {
                            pairSheet.close()
                            pairSheet.bridge = null
                        }
                        if (connectionSheet.bridge === bridge) {
                            connectionSheet.close()
                            connectionSheet.bridge = null
                        }
                        if (disconnectDialog.bridge === bridge) {
                            disconnectDialog.close()
                            disconnectDialog.bridge = null
                        }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 12
                        Dot { online: bridgeRow.modelData.isOnline }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 0
                            Label { Layout.fillWidth: true; textFormat: Text.PlainText; text: bridgeRow.modelData.deviceName; color: Theme.foreground; font.weight: Font.DemiBold }
                            Label {
                                objectName: "bridgeStatus"
                                Layout.fillWidth: true
                                text: bridge.statusLine
                                textFormat: Text.PlainText
                                color: bridge.statusIsError ? Theme.error : Theme.muted
                                wrapMode: Text.Wrap
                            }
                        }
                        Switch {
                            objectName: "bridgeSwitch"
                            enabled: !bridge.loading
                            checked: bridge.enabled
                            onToggled: {
                                const wanted = checked
                                checked = Qt.binding(() => bridge.enabled)
                                bridge.setEnabled(wanted)
                            }
                        }
                    }
                    OutlinedChoiceButton {
                        objectName: "pairButton"
                        visible: bridge.enabled
                        enabled: !bridge.loading
                        text: bridge.pairButtonText
                        onClicked: pairSheet.openFor(bridgeRow.modelData, bridge)
                    }
                    OutlinedChoiceButton {
                        objectName: "connectionButton"
                        textName: "connectionText"
                        visible: bridge.enabled && bridge.hasPair
                        enabled: !bridge.loading
                        text: bridge.connectionText
                        iconName: bridge.viaHub ? "hub" : "wifi_tethering"
                        onClicked: connectionSheet.openFor(bridgeRow.modelData, bridge)
                    }
                    Button {
                        objectName: "disconnectBridge"
                        visible: bridge.enabled
                        enabled: !bridge.loading
                        Layout.fillWidth: true
                        flat: true
                        font.capitalization: Font.MixedCase
                        contentItem: Label { text: "Disconnect bridge"; color: Theme.error; horizontalAlignment: Text.AlignHCenter }
                        onClicked: disconnectDialog.openFor(bridgeRow.modelData.deviceName, bridge)
                    }
                }
            }
        }
    }

    AppCard {
        objectName: "pairingPanel"
        Layout.fillWidth: true
        implicitHeight: pairingColumn.implicitHeight + 40
        ColumnLayout {
            id: pairingColumn
            anchors.fill: parent
            anchors.margins: 20
            spacing: 12
            PanelHeading { title: "Auto-Connect Pairing"; line: "Set which device each headless node dials into" }
            Repeater {
                model: nodes.nodeRows
                ColumnLayout {
                    id: pairingRow
                    required property var modelData
                    objectName: "pairingRow_" + modelData.deviceName
                    Layout.fillWidth: true
                    spacing: 4
                    PairingRowViewModel {
                        id: pairing
                        deviceId: pairingRow.modelData.id
                    }
                    Component.onDestruction: {
                        if (devicePicker.row === pairing) {
                            devicePicker.close()
                            devicePicker.row = null
                        }
                    }
                    function pick() {
                        devicePicker.title = "Connect " + pairingRow.modelData.deviceName + " to…"
                        devicePicker.devices = nodes.candidates(pairingRow.modelData.id)
                        devicePicker.row = pairing
                        devicePicker.open()
                    }
                    BusyIndicator {
                        visible: pairing.loading
                        running: visible
                        implicitWidth: 24
                        implicitHeight: 24
                    }
                    RowLayout {
                        visible: !pairing.loading
                        Layout.fillWidth: true
                        spacing: 10
                        Dot { online: pairingRow.modelData.isOnline }
                        ColumnLayout {
                            spacing: 0
                            Label { textFormat: Text.PlainText; text: pairingRow.modelData.deviceName; color: Theme.foreground; font.weight: Font.DemiBold }
                            Label { text: "client"; color: Theme.muted; font.pixelSize: 11 }
                        }
                        ColumnLayout {
                            spacing: 0
                            Icon { Layout.alignment: Qt.AlignHCenter; name: "arrow_forward"; color: Theme.muted }
                            AbstractButton {
                                objectName: "flipLink"
                                Layout.alignment: Qt.AlignHCenter
                                visible: pairing.hasTarget
                                implicitWidth: flipText.implicitWidth + 8
                                implicitHeight: flipText.implicitHeight + 4
                                contentItem: Label {
                                    id: flipText
                                    text: "flip"
                                    horizontalAlignment: Text.AlignHCenter
                                    font.underline: true
                                    font.pixelSize: 12
                                    color: Theme.secondary
                                }
                                onClicked: pairing.flip()
                            }
                        }
                        Rectangle {
                            objectName: "setTargetBox"
                            visible: !pairing.hasTarget
                            implicitWidth: setLabel.implicitWidth + 24
                            implicitHeight: 36
                            radius: 8
                            color: "transparent"
                            border.color: Theme.outline
                            Label { id: setLabel; anchors.centerIn: parent; text: "Tap to set target"; color: Theme.muted }
                            TapHandler { onTapped: pairingRow.pick() }
                        }
                        RowLayout {
                            objectName: "targetBox"
                            visible: pairing.hasTarget
                            spacing: 8
                            Dot { online: pairing.targetOnline }
                            ColumnLayout {
                                spacing: 0
                                Label { objectName: "targetName"; textFormat: Text.PlainText; text: pairing.targetName; color: Theme.foreground; font.weight: Font.DemiBold }
                                Label { text: "exit node"; color: Theme.muted; font.pixelSize: 11 }
                            }
                            TapHandler { onTapped: pairingRow.pick() }
                        }
                        ToolButton {
                            objectName: "clearTarget"
                            visible: pairing.hasTarget
                            contentItem: Icon { name: "close"; size: 18; color: Theme.muted }
                            onClicked: pairing.clear()
                        }
                        Item { Layout.fillWidth: true }
                    }
                    Label {
                        Layout.fillWidth: true
                        visible: pairing.error.length > 0
                        text: pairing.error
                        textFormat: Text.PlainText
                        color: Theme.error
                        wrapMode: Text.Wrap
                    }
                }
            }
        }
    }

    // Pickers and the confirmation live in the window's overlay.
    Drawer {
        id: pairSheet
        objectName: "pairSheet"
        property var node: ({})
        property var bridge: null
        property var candidates: []
        function openFor(node, bridge) {
            pairSheet.node = node
            pairSheet.bridge = bridge
            pairSheet.candidates = nodes.candidates(node.id)
            open()
        }
        parent: Overlay.overlay
        edge: Qt.BottomEdge
        width: parent ? parent.width : 0
        height: Math.min(parent ? parent.height * 0.8 : 0, pairColumn.implicitHeight + 48)
        background: Rectangle { color: Theme.surface; radius: 20; border.color: Theme.cardBorder }
        ColumnLayout {
            id: pairColumn
            anchors.fill: parent
            anchors.margins: 20
            spacing: 6
            Label { textFormat: Text.PlainText; text: "Bridge pair for " + (pairSheet.node.deviceName || ""); font.pixelSize: 18; font.weight: Font.Bold; color: Theme.foreground }
            Label { Layout.fillWidth: true; text: "Frames captured on this device will be forwarded to the selected device."; color: Theme.muted; wrapMode: Text.Wrap }
            Choice {
                objectName: "clearPair"
                visible: pairSheet.bridge !== null && pairSheet.bridge.hasPair
                title: "Clear pair"
                onClicked: {
                    pairSheet.bridge.clearPair()
                    pairSheet.close()
                }
            }
            Repeater {
                model: pairSheet.candidates
                Choice {
                    required property var modelData
                    objectName: "pairChoice_" + modelData.deviceName
                    title: modelData.deviceName
                    line: modelData.platform + "  •  " + (modelData.isOnline ? "online" : "offline")
                    current: pairSheet.bridge !== null && pairSheet.bridge.pairId === modelData.id
                    onClicked: {
                        pairSheet.bridge.setPair(modelData.id)
                        pairSheet.close()
                    }
                }
            }
            Label {
                visible: pairSheet.candidates.length === 0
                text: "No other devices available."
                color: Theme.muted
            }
        }
    }

    Drawer {
        id: connectionSheet
        objectName: "connectionSheet"
        property var node: ({})
        property var bridge: null
        property var ipv4: ({})
        property var ipv6: ({})
        function openFor(node, bridge) {
            connectionSheet.node = node
            connectionSheet.bridge = bridge
            // The partner's addresses and the current type as they are now.
            connectionSheet.ipv4 = bridge.directChoice(false)
            connectionSheet.ipv6 = bridge.directChoice(true)
            bridge.loadHubs()
            open()
        }
        parent: Overlay.overlay
        edge: Qt.BottomEdge
        width: parent ? parent.width : 0
        height: Math.min(parent ? parent.height * 0.85 : 0, connectionColumn.implicitHeight + 48)
        background: Rectangle { color: Theme.surface; radius: 20; border.color: Theme.cardBorder }
        ColumnLayout {
            id: connectionColumn
            anchors.fill: parent
            anchors.margins: 20
            spacing: 6
            Label { textFormat: Text.PlainText; text: "Connection for " + (connectionSheet.node.deviceName || ""); font.pixelSize: 18; font.weight: Font.Bold; color: Theme.foreground }
            Label { Layout.fillWidth: true; text: "Choose how this device connects to its bridge partner."; color: Theme.muted; wrapMode: Text.Wrap }
            Label { text: "DIRECT"; color: Theme.muted; font.pixelSize: 12; font.weight: Font.DemiBold; Layout.topMargin: 8 }
            Choice {
                objectName: "directIpv4"
                title: "Direct IPv4"
                enabled: connectionSheet.ipv4.enabled === true
                line: connectionSheet.ipv4.line || ""
                current: connectionSheet.ipv4.current === true
                onClicked: {
                    connectionSheet.bridge.setDirect(false)
                    connectionSheet.close()
                }
            }
            Choice {
                objectName: "directIpv6"
                title: "Direct IPv6"
                enabled: connectionSheet.ipv6.enabled === true
                line: connectionSheet.ipv6.line || ""
                current: connectionSheet.ipv6.current === true
                onClicked: {
                    connectionSheet.bridge.setDirect(true)
                    connectionSheet.close()
                }
            }
            Label { text: "VIA HUB"; color: Theme.muted; font.pixelSize: 12; font.weight: Font.DemiBold; Layout.topMargin: 8 }
            BusyIndicator {
                visible: connectionSheet.bridge !== null && connectionSheet.bridge.hubsStatus === "loading"
                running: visible
            }
            RowLayout {
                visible: connectionSheet.bridge !== null && connectionSheet.bridge.hubsStatus === "error"
                Label { text: "Could not load hubs. Check your connection."; color: Theme.error }
                Button {
                    objectName: "retryHubs"
                    text: "Retry"
                    flat: true
                    onClicked: connectionSheet.bridge.loadHubs()
                }
            }
            Choice {
                objectName: "autoHub"
                visible: connectionSheet.bridge !== null && connectionSheet.bridge.hubsStatus === "loaded"
                title: "Auto (primary hub)"
                line: "Route VXLAN through default hub"
                current: connectionSheet.bridge !== null && connectionSheet.bridge.hubIsCurrent("")
                onClicked: {
                    connectionSheet.bridge.setRelayHub("")
                    connectionSheet.close()
                }
            }
            Repeater {
                model: connectionSheet.bridge !== null && connectionSheet.bridge.hubsStatus === "loaded" ? connectionSheet.bridge.hubs : []
                Choice {
                    required property var modelData
                    objectName: "hub_" + modelData.id
                    title: modelData.title
                    line: modelData.line
                    current: connectionSheet.bridge.hubIsCurrent(modelData.id)
                    onClicked: {
                        connectionSheet.bridge.setRelayHub(modelData.id)
                        connectionSheet.close()
                    }
                }
            }
        }
    }

    Dialog {
        id: disconnectDialog
        objectName: "disconnectBridgeDialog"
        property string nodeName
        property var bridge: null
        function openFor(name, bridge) {
            disconnectDialog.nodeName = name
            disconnectDialog.bridge = bridge
            open()
        }
        anchors.centerIn: Overlay.overlay
        width: 440
        modal: true
        title: "Disconnect " + nodeName + "?"
        // The node's name is someone's text: the title shows it as it is, never as markup.
        header: Label {
            text: disconnectDialog.title
            textFormat: Text.PlainText
            elide: Label.ElideRight
            padding: 24
            bottomPadding: 0
            font.bold: true
            font.pixelSize: 16
        }
        Label {
            width: disconnectDialog.availableWidth
            wrapMode: Text.Wrap
            text: "This turns off the L2 bridge on this device until you enable it again."
            color: Theme.foreground
        }
        footer: DialogButtonBox {
            Button {
                text: "Cancel"
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "disconnectBridgeConfirm"
                flat: true
                contentItem: Label { text: "Disconnect"; color: Theme.error; horizontalAlignment: Text.AlignHCenter }
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onAccepted: if (bridge) bridge.disconnectBridge()
    }

    DevicePickerSheet {
        id: devicePicker
        objectName: "autoConnectPicker"
        property var row: null
        parent: Overlay.overlay
        onChosen: (deviceId) => { if (row) row.setTarget(deviceId) }
    }
}
