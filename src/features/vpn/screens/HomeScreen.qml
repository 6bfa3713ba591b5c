import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnvale

// The dashboard: the VPN connection and its controls, the nodes the user can reach and the
// latest sessions.
Page {
    id: root
    objectName: "homeScreen"
    property string routeId
    title: "VPN Client"
    background: Rectangle {
        gradient: Gradient {
            GradientStop { position: 0.0; color: "#0C1A3A" }
            GradientStop { position: 0.6; color: Theme.background }
        }
    }

    HomeViewModel {
        id: vm
        objectName: "homeVm"
        onPickerDone: picker.close()
    }

    Flickable {
        id: flick
        objectName: "homeScroll"
        anchors.fill: parent
        // Room below for the floating tab bar.
        contentHeight: column.implicitHeight + 140
        clip: true
        boundsBehavior: Flickable.DragOverBounds
        // Pull-to-refresh: a pull past the top reloads nodes and sessions.
        onVerticalOvershootChanged: if (verticalOvershoot < -80 && !pulled) { pulled = true; vm.pullRefresh() }
        onMovementEnded: pulled = false
        property bool pulled: false
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(1120, flick.width - 48)
            x: (flick.width - width) / 2
            y: 16
            spacing: 20

            // Top bar.
            RowLayout {
                Layout.fillWidth: true
                Layout.preferredHeight: 56
                Icon { name: "bolt"; size: 28; color: Theme.secondary }
                Label {
                    text: "VPN Client"
                    font.pixelSize: 22
                    font.weight: Font.Bold
                    color: Theme.foreground
                }
                Item { Layout.fillWidth: true
                    Label { anchors.centerIn: parent; text: "VPN"; color: Theme.muted; font.pixelSize: 15; font.weight: Font.DemiBold }
                }
                ToolButton {
                    objectName: "homeRefresh"
                    ToolTip.visible: hovered
                    ToolTip.text: "Refresh"
                    contentItem: Icon { name: "refresh"; color: Theme.foreground }
                    onClicked: vm.refresh()
                }
            }

            // The connection card.
            AppCard {
                id: card
                objectName: "connectionCard"
                Layout.fillWidth: true
                implicitHeight: arrangement.implicitHeight + 48
                readonly property bool wide: width >= 780
                readonly property bool active: vm.status !== "disconnected"

                component Ring: Rectangle {
                    implicitWidth: 88
                    implicitHeight: 88
                    radius: 44
                    color: card.active ? Qt.rgba(0.18, 0.42, 1.0, 0.18) : Qt.rgba(0.5, 0.55, 0.65, 0.12)
                    border.width: 2
                    border.color: card.active ? Theme.primary : "#6B7280"
                    Rectangle {
                        anchors.centerIn: parent
                        width: parent.width + 18
                        height: width
                        radius: width / 2
                        color: "transparent"
                        border.width: 6
                        border.color: Qt.rgba(0.18, 0.42, 1.0, 0.16)
                        visible: card.active
                    }
                    Icon {
                        anchors.centerIn: parent
                        name: vm.icon
                        size: 40
                        color: card.active ? Theme.secondary : "#9CA3AF"
                        RotationAnimation on rotation {
                            running: vm.icon === "sync"
                            loops: Animation.Infinite
                            from: 0; to: 360; duration: 1200
                        }
                    }
                }
                component Lines: ColumnLayout {
                    spacing: 4
                    Label { objectName: "connectionTitle"; textFormat: Text.PlainText; text: vm.title; font.pixelSize: 24; font.weight: Font.Bold; color: Theme.foreground }
                    Label { textFormat: Text.PlainText; text: vm.subtitle; color: Theme.muted }
                    Label { objectName: "sourceLine"; textFormat: Text.PlainText; text: vm.sourceLine; visible: text.length > 0; color: Theme.muted }
                    Label { objectName: "exitLine"; textFormat: Text.PlainText; text: vm.exitLine; visible: text.length > 0; color: Theme.foreground }
                    Label { objectName: "modeLine"; textFormat: Text.PlainText; text: vm.modeLine; visible: text.length > 0; color: Theme.foreground }
                    // Mesh addresses, to ping or ssh across the tunnel.
                    Repeater {
                        model: [[vm.ownMeshLine, true, "ownMesh"], [vm.peerMeshLine, false, "peerMesh"]]
                        RowLayout {
                            id: meshLine
                            required property var modelData
                            visible: modelData[0].length > 0
                            spacing: 2
                            Label {
                                objectName: meshLine.modelData[2] + "Line"
                                text: meshLine.modelData[0]
                                textFormat: Text.PlainText
                                color: Theme.foreground
                            }
                            ToolButton {
                                objectName: meshLine.modelData[2] + "Copy"
                                implicitWidth: 32
                                implicitHeight: 28
                                ToolTip.text: "Copy mesh IP"
                                ToolTip.visible: hovered
                                contentItem: Icon { name: "content_copy"; size: 16; color: Theme.secondary }
                                onClicked: vm.copyMeshIp(meshLine.modelData[1])
                            }
                        }
                    }
                    RowLayout {
                        objectName: "connectFailure"
                        visible: vm.connectFailure.length > 0 && vm.status === "disconnected"
                        Layout.maximumWidth: 460
                        spacing: 4
                        Icon { name: "error_outline"; size: 18; color: Theme.error; Layout.alignment: Qt.AlignTop }
                        Label {
                            objectName: "connectFailureText"
                            text: vm.connectFailure
                            textFormat: Text.PlainText
                            color: Theme.error
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                        }
                        ToolButton {
                            objectName: "dismissConnectFailure"
                            Accessible.name: "Dismiss"
                            Layout.alignment: Qt.AlignTop
                            contentItem: Icon { name: "close"; size: 16; color: Theme.muted }
                            onClicked: vm.dismissConnectFailure()
                        }
                    }
                }
                component Actions: Item {
                    implicitWidth: 180
                    implicitHeight: 48
                    BusyIndicator {
                        anchors.left: parent.left
                        running: vm.status === "connecting" || vm.status === "disconnecting"
                        visible: running
                        height: 44
                    }
                    Button {
                        objectName: "disconnectButton"
                        visible: vm.status === "connected"
                        flat: true
                        text: "Disconnect"
                        icon.source: ""
                        palette.buttonText: Theme.error
                        background: Rectangle { radius: 12; color: "transparent"; border.color: Theme.error; border.width: 1 }
                        contentItem: RowLayout {
                            spacing: 8
                            Icon { name: "power_settings_new"; size: 20; color: Theme.error }
                            Label { text: "Disconnect"; color: Theme.error; font.weight: Font.DemiBold }
                        }
                        onClicked: vm.disconnect()
                    }
                    PrimaryButton {
                        objectName: "connectButton"
                        visible: vm.status === "disconnected"
                        text: "Connect"
                        iconName: "play_arrow"
                        enabled: !vm.nodesLoading
                        onClicked: if (vm.connectPressed()) picker.open()
                    }
                }
                component Counters: ColumnLayout {
                    spacing: 8
                    RowLayout {
                        spacing: 12
                        Repeater {
                            model: [["Downloaded", vm.downloaded, "downloadCounter"], ["Uploaded", vm.uploaded, "uploadCounter"]]
                            Rectangle {
                                required property var modelData
                                Layout.fillWidth: true
                                implicitHeight: 72
                                radius: 12
                                color: Qt.rgba(0.12, 0.17, 0.30, 0.55)
                                ColumnLayout {
                                    anchors.centerIn: parent
                                    spacing: 2
                                    Label { Layout.alignment: Qt.AlignHCenter; textFormat: Text.PlainText; text: modelData[0]; color: Theme.muted; font.pixelSize: 12 }
                                    Label { objectName: modelData[2]; Layout.alignment: Qt.AlignHCenter; textFormat: Text.PlainText; text: modelData[1]; color: Theme.foreground; font.pixelSize: 18; font.weight: Font.DemiBold }
                                }
                            }
                        }
                    }
                    Label { objectName: "monthLine"; textFormat: Text.PlainText; text: vm.monthLine; visible: text.length > 0; color: Theme.muted; font.pixelSize: 12 }
                }

                // One set of items, placed in a row when wide and a column when narrow.
                GridLayout {
                    id: arrangement
                    anchors.fill: parent
                    anchors.margins: 24
                    columns: card.wide ? 4 : 1
                    columnSpacing: 24
                    rowSpacing: card.wide ? 12 : 16
                    Ring {
                        Layout.row: 0
                        Layout.column: 0
                        Layout.rowSpan: card.wide ? 2 : 1
                        Layout.alignment: card.wide ? Qt.AlignVCenter : Qt.AlignHCenter
                    }
                    Lines {
                        Layout.row: card.wide ? 0 : 1
                        Layout.column: card.wide ? 1 : 0
                        Layout.fillWidth: card.wide
                        Layout.alignment: card.wide ? Qt.AlignLeft | Qt.AlignBottom : Qt.AlignHCenter
                    }
                    Actions {
                        Layout.row: card.wide ? 1 : 3
                        Layout.column: card.wide ? 1 : 0
                        Layout.alignment: card.wide ? Qt.AlignLeft | Qt.AlignTop : Qt.AlignHCenter
                    }
                    Rectangle {
                        visible: card.wide
                        Layout.row: 0
                        Layout.column: 2
                        Layout.rowSpan: 2
                        Layout.fillHeight: true
                        implicitWidth: 1
                        color: Theme.outline
                    }
                    Counters {
                        Layout.row: card.wide ? 0 : 2
                        Layout.column: card.wide ? 3 : 0
                        Layout.rowSpan: card.wide ? 2 : 1
                        Layout.preferredWidth: card.wide ? 360 : -1
                        Layout.maximumWidth: card.wide ? 360 : Number.POSITIVE_INFINITY
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignVCenter | Qt.AlignRight
                    }
                }
            }

            HeadlessNodePanels {
                Layout.fillWidth: true
            }

            // Recent activity.
            AppCard {
                objectName: "activityPanel"
                Layout.fillWidth: true
                implicitHeight: activity.implicitHeight + 40
                ColumnLayout {
                    id: activity
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.margins: 20
                    spacing: 14
                    ItemDelegate {
                        objectName: "activityToggle"
                        Layout.fillWidth: true
                        onClicked: vm.activityExpanded = !vm.activityExpanded
                        contentItem: RowLayout {
                            Icon { name: "schedule"; color: Theme.secondary }
                            Label { text: "Recent activity"; color: Theme.foreground; font.pixelSize: 17; font.weight: Font.DemiBold; Layout.fillWidth: true }
                            Icon { name: vm.activityExpanded ? "expand_less" : "expand_more"; color: Theme.muted }
                        }
                    }
                    RowLayout {
                        visible: vm.nodesLoaded && vm.activityExpanded
                        Layout.fillWidth: true
                        Label { text: "Available Nodes"; color: Theme.foreground; font.weight: Font.DemiBold; Layout.fillWidth: true }
                        Label { objectName: "nodeCount"; textFormat: Text.PlainText; text: vm.nodeCount; color: Theme.muted }
                    }
                    Flow {
                        objectName: "nodesSummary"
                        visible: vm.nodesLoaded
                        Layout.fillWidth: true
                        spacing: 10
                        opacity: 1
                        Repeater {
                            model: vm.summary
                            Rectangle {
                                required property var modelData
                                implicitWidth: chipLabel.implicitWidth + 28
                                implicitHeight: 32
                                radius: 16
                                color: Qt.rgba(0.18, 0.42, 1.0, 0.14)
                                border.color: Theme.cardBorder
                                Label { id: chipLabel; anchors.centerIn: parent; textFormat: Text.PlainText; text: modelData; color: Theme.foreground }
                            }
                        }
                    }
                    ColumnLayout {
                        visible: vm.activityExpanded
                        Layout.fillWidth: true
                        spacing: 8
                        Behavior on opacity { NumberAnimation { duration: 180 } }
                        Label { text: "Recent Sessions"; color: Theme.foreground; font.weight: Font.DemiBold }
                        BusyIndicator { visible: vm.historyStatus === "loading"; running: visible }
                        Label { objectName: "historyError"; visible: vm.historyStatus === "error"; textFormat: Text.PlainText; text: vm.historyError; color: Theme.error; wrapMode: Text.Wrap; Layout.fillWidth: true }
                        Label { visible: vm.historyStatus === "empty"; text: "No sessions yet."; color: Theme.muted }
                        Repeater {
                            model: vm.sessions
                            RowLayout {
                                required property var modelData
                                Layout.fillWidth: true
                                spacing: 12
                                Icon { name: modelData.icon; color: modelData.active ? Theme.primary : Theme.muted }
                                ColumnLayout {
                                    Layout.fillWidth: true
                                    spacing: 0
                                    Label { textFormat: Text.PlainText; text: modelData.title; color: Theme.foreground; elide: Text.ElideRight; Layout.fillWidth: true }
                                    Label { textFormat: Text.PlainText; text: modelData.subtitle; color: Theme.muted; font.pixelSize: 12 }
                                }
                                Label { textFormat: Text.PlainText; text: modelData.age; color: Theme.muted; font.pixelSize: 12 }
                            }
                        }
                    }
                }
            }
        }
    }

    // A pull's progress, over the top of the page until both of its fetches end.
    BusyIndicator {
        objectName: "homePullProgress"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.topMargin: 12
        running: vm.refreshing
        visible: running
    }

    NodePickerSheet {
        id: picker
        vm: vm
    }
}
