import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnvale
import Tarnvale.App

// "Sharing": shares received, invites sent and invites awaiting an answer.
Page {
    id: root
    objectName: "sharedScreen"
    property string routeId
    title: "Sharing"
    background: Item {}

    SharedViewModel {
        id: vm
        objectName: "sharedVm"
    }

    // The shell keeps this page for the whole session: every time it is shown again, every list
    // is fetched again (the first fetch runs when the page is built).
    onVisibleChanged: if (visible) vm.refreshAll()

    header: Item {
        implicitHeight: 84
        RowLayout {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.leftMargin: 28
            anchors.rightMargin: 24
            Label {
                Layout.fillWidth: true
                text: root.title
                textFormat: Text.PlainText
                font.pixelSize: 26
                font.weight: Font.Bold
                color: Theme.foreground
            }
            Button {
                objectName: "inviteButton"
                flat: true
                font.capitalization: Font.MixedCase
                contentItem: RowLayout {
                    spacing: 6
                    Icon { name: "person_add"; size: 20; color: Theme.secondary }
                    Label { text: "Invite"; color: Theme.secondary; font.weight: Font.DemiBold }
                }
                onClicked: shareSheet.show(vm.inviteCandidates(), null)
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.bottomMargin: 96
        spacing: 8

        TabBar {
            id: tabs
            objectName: "sharedTabs"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: Math.min(760, root.width - 48)
            background: Item {}
            Repeater {
                model: ["Received", "Sent", "Incoming"]
                TabButton {
                    required property string modelData
                    objectName: "tab" + modelData
                    text: modelData
                    font.capitalization: Font.MixedCase
                }
            }
        }

        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: tabs.currentIndex

            // Received.
            Item {
                objectName: "receivedTab"
                BusyIndicator {
                    anchors.centerIn: parent
                    running: vm.receivedStatus === "loading"
                    visible: running
                }
                ColumnLayout {
                    objectName: "receivedError"
                    anchors.centerIn: parent
                    width: Math.min(420, parent.width - 48)
                    visible: vm.receivedStatus === "error"
                    spacing: 12
                    Label {
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        text: "Error: " + vm.receivedError
                        textFormat: Text.PlainText
                        color: Theme.foreground
                    }
                    PrimaryButton {
                        objectName: "receivedRetry"
                        Layout.alignment: Qt.AlignHCenter
                        text: "Retry"
                        onClicked: vm.refreshReceived()
                    }
                }
                Label {
                    objectName: "receivedEmpty"
                    anchors.centerIn: parent
                    visible: vm.receivedStatus === "empty"
                    text: "No shared nodes yet."
                    color: Theme.muted
                }
                ListView {
                    id: receivedList
                    objectName: "receivedList"
                    anchors.fill: parent
                    visible: vm.receivedStatus === "loaded"
                    clip: true
                    boundsBehavior: Flickable.DragOverBounds
                    onDragEnded: if (contentY < -72) vm.refreshReceived()
                    ScrollBar.vertical: ScrollBar {}
                    model: 1
                    delegate: ColumnLayout {
                        width: Math.min(760, receivedList.width - 48)
                        x: (receivedList.width - width) / 2
                        spacing: 8

                        AppCard {
                            objectName: "limitBanner"
                            Layout.fillWidth: true
                            implicitHeight: 72
                            RowLayout {
                                anchors.fill: parent
                                anchors.margins: 16
                                spacing: 14
                                Icon {
                                    name: vm.overLimit ? "warning" : "check_circle"
                                    color: vm.overLimit ? Theme.error : "#34C759"
                                }
                                ColumnLayout {
                                    Layout.fillWidth: true
                                    spacing: 2
                                    Label {
                                        objectName: "limitTitle"
                                        text: vm.limitTitle
                                        textFormat: Text.PlainText
                                        color: Theme.foreground
                                        font.weight: Font.DemiBold
                                    }
                                    Label {
                                        objectName: "limitLine"
                                        Layout.fillWidth: true
                                        wrapMode: Text.Wrap
                                        textFormat: Text.PlainText
                                        text: vm.overLimit ? "Disable extra received shares before connecting to the VPN."
                                                           : "Your received shares are within your plan limit."
                                        color: Theme.muted
                                    }
                                }
                            }
                        }

                        Label {
                            visible: vm.sharedDevices.length > 0
                            Layout.topMargin: 8
                            text: "Devices (" + vm.sharedDevices.length + ")"
                            textFormat: Text.PlainText
                            color: Theme.muted
                            font.weight: Font.DemiBold
                        }
                        Repeater {
                            model: vm.sharedDevices
                            ShareTile {
                                required property var modelData
                                Layout.fillWidth: true
                                tile: modelData
                                iconName: "devices"
                                showDot: true
                            }
                        }
                        Label {
                            visible: vm.sharedGroups.length > 0
                            Layout.topMargin: 8
                            text: "Groups (" + vm.sharedGroups.length + ")"
                            textFormat: Text.PlainText
                            color: Theme.muted
                            font.weight: Font.DemiBold
                        }
                        Repeater {
                            model: vm.sharedGroups
                            ShareTile {
                                required property var modelData
                                Layout.fillWidth: true
                                tile: modelData
                                iconName: "workspaces"
                            }
                        }
                    }
                }
            }

            // Sent.
            Item {
                objectName: "sentTab"
                BusyIndicator {
                    anchors.centerIn: parent
                    running: vm.sentStatus === "loading"
                    visible: running
                }
                ColumnLayout {
                    objectName: "sentError"
                    anchors.centerIn: parent
                    width: Math.min(420, parent.width - 48)
                    visible: vm.sentStatus === "error"
                    spacing: 12
                    Label {
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        text: "Error: " + vm.sentError
                        textFormat: Text.PlainText
                        color: Theme.foreground
                    }
                    PrimaryButton {
                        objectName: "sentRetry"
                        Layout.alignment: Qt.AlignHCenter
                        text: "Retry"
                        onClicked: vm.refreshSent()
                    }
                }
                Label {
                    objectName: "sentEmpty"
                    anchors.centerIn: parent
                    visible: vm.sentStatus === "empty"
                    text: "No outgoing invites."
                    color: Theme.muted
                }
                ListView {
                    id: sentList
                    objectName: "sentList"
                    anchors.fill: parent
                    visible: vm.sentStatus === "loaded"
                    clip: true
                    spacing: 6
                    boundsBehavior: Flickable.DragOverBounds
                    onDragEnded: if (contentY < -72) vm.refreshSent()
                    model: vm.sentInvites
                    ScrollBar.vertical: ScrollBar {}
                    delegate: AppCard {
                        id: inviteTile
                        required property var modelData
                        objectName: "sentInvite_" + modelData.id
                        width: Math.min(760, sentList.width - 48)
                        x: (sentList.width - width) / 2
                        implicitHeight: 68
                        RowLayout {
                            anchors.fill: parent
                            anchors.leftMargin: 16
                            anchors.rightMargin: 8
                            spacing: 14
                            Icon { name: "send"; color: Theme.secondary }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2
                                Label {
                                    Layout.fillWidth: true
                                    text: inviteTile.modelData.title
                                    textFormat: Text.PlainText
                                    color: Theme.foreground
                                    font.weight: Font.DemiBold
                                    elide: Text.ElideRight
                                }
                                Label {
                                    Layout.fillWidth: true
                                    text: inviteTile.modelData.subtitle
                                    textFormat: Text.PlainText
                                    color: Theme.muted
                                    elide: Text.ElideRight
                                }
                            }
                            Rectangle {
                                objectName: "statusChip"
                                implicitWidth: chipText.implicitWidth + 20
                                implicitHeight: 26
                                radius: 13
                                color: "transparent"
                                Rectangle {
                                    anchors.fill: parent
                                    radius: parent.radius
                                    color: inviteTile.modelData.statusColor
                                    opacity: 0.15
                                }
                                Label {
                                    id: chipText
                                    objectName: "statusText"
                                    anchors.centerIn: parent
                                    text: inviteTile.modelData.status
                                    textFormat: Text.PlainText
                                    color: inviteTile.modelData.statusColor
                                    font.pixelSize: 12
                                }
                            }
                            ToolButton {
                                objectName: "cancelInvite"
                                visible: inviteTile.modelData.canCancel
                                enabled: vm.busyKeys.indexOf("invite:" + inviteTile.modelData.id) < 0
                                contentItem: Icon { name: "close"; color: Theme.muted }
                                ToolTip.visible: hovered
                                ToolTip.text: "Cancel invite"
                                onClicked: vm.cancelInvite(inviteTile.modelData.id)
                            }
                            ToolButton {
                                objectName: "shareActions"
                                visible: inviteTile.modelData.shareId.length > 0
                                enabled: vm.busyKeys.indexOf("sentShare:" + inviteTile.modelData.shareId) < 0
                                         && vm.busyKeys.indexOf("expiry:" + inviteTile.modelData.id) < 0
                                contentItem: Icon { name: "more_vert"; color: Theme.muted }
                                ToolTip.visible: hovered && !shareMenu.visible
                                ToolTip.text: "Share actions"
                                onClicked: shareMenu.open()
                                Menu {
                                    id: shareMenu
                                    objectName: "shareMenu"
                                    y: parent.height
                                    MenuItem {
                                        objectName: "updateExpiration"
                                        text: "Update expiration"
                                        onTriggered: expiryDialog.openFor(inviteTile.modelData.id)
                                    }
                                    MenuItem {
                                        objectName: "cancelShare"
                                        text: "Cancel share"
                                        onTriggered: vm.cancelSentShare(inviteTile.modelData.shareId)
                                    }
                                }
                            }
                        }
                    }
                }
            }

            // Incoming.
            Item {
                objectName: "incomingTab"
                BusyIndicator {
                    anchors.centerIn: parent
                    running: vm.incomingStatus === "loading"
                    visible: running
                }
                ColumnLayout {
                    objectName: "incomingError"
                    anchors.centerIn: parent
                    width: Math.min(420, parent.width - 48)
                    visible: vm.incomingStatus === "error"
                    spacing: 12
                    Label {
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        text: "Error: " + vm.incomingError
                        textFormat: Text.PlainText
                        color: Theme.foreground
                    }
                    PrimaryButton {
                        objectName: "incomingRetry"
                        Layout.alignment: Qt.AlignHCenter
                        text: "Retry"
                        onClicked: vm.refreshIncoming()
                    }
                }
                Label {
                    objectName: "incomingEmpty"
                    anchors.centerIn: parent
                    visible: vm.incomingStatus === "empty"
                    text: "No pending invites."
                    color: Theme.muted
                }
                ListView {
                    id: incomingList
                    objectName: "incomingList"
                    anchors.fill: parent
                    visible: vm.incomingStatus === "loaded"
                    clip: true
                    spacing: 6
                    boundsBehavior: Flickable.DragOverBounds
                    onDragEnded: if (contentY < -72) vm.refreshIncoming()
                    model: vm.incomingInvites
                    ScrollBar.vertical: ScrollBar {}
                    delegate: AppCard {
                        id: incomingTile
                        required property var modelData
                        objectName: "incomingInvite_" + modelData.id
                        width: Math.min(760, incomingList.width - 48)
                        x: (incomingList.width - width) / 2
                        implicitHeight: 68
                        RowLayout {
                            anchors.fill: parent
                            anchors.leftMargin: 16
                            anchors.rightMargin: 12
                            spacing: 14
                            Icon { name: "inbox"; color: Theme.secondary }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2
                                Label {
                                    text: incomingTile.modelData.title
                                    textFormat: Text.PlainText
                                    color: Theme.foreground
                                    font.weight: Font.DemiBold
                                }
                                Label {
                                    Layout.fillWidth: true
                                    text: incomingTile.modelData.message
                                    textFormat: Text.PlainText
                                    color: Theme.muted
                                    maximumLineCount: 1
                                    elide: Text.ElideRight
                                }
                            }
                            Button {
                                objectName: "declineInvite"
                                text: "Decline"
                                flat: true
                                font.capitalization: Font.MixedCase
                                palette.buttonText: Theme.error
                                contentItem: Label { text: "Decline"; color: Theme.error; font.weight: Font.DemiBold }
                                enabled: vm.busyKeys.indexOf("incoming:" + incomingTile.modelData.id) < 0
                                onClicked: vm.declineInvite(incomingTile.modelData.id)
                            }
                            PrimaryButton {
                                objectName: "acceptInvite"
                                implicitHeight: 40
                                text: "Accept"
                                enabled: vm.busyKeys.indexOf("incoming:" + incomingTile.modelData.id) < 0
                                onClicked: vm.acceptInvite(incomingTile.modelData.id)
                            }
                        }
                    }
                }
            }
        }
    }

    // One received share: its tile and its actions (enable or disable, and cancel).
    component ShareTile: AppCard {
        id: shareTile
        property var tile
        readonly property bool busy: vm.busyKeys.indexOf("share:" + tile.shareId) >= 0
        property string iconName
        property bool showDot: false
        objectName: "shareTile_" + tile.name
        implicitHeight: 68
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 8
            spacing: 14
            Item {
                implicitWidth: 28
                implicitHeight: 28
                Icon { anchors.centerIn: parent; name: shareTile.iconName; color: Theme.secondary }
                Rectangle {
                    visible: shareTile.showDot
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    width: 10
                    height: 10
                    radius: 5
                    color: shareTile.tile.online ? "#34C759" : "#6B7280"
                    border.color: Theme.surface
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    Layout.fillWidth: true
                    text: shareTile.tile.name
                    textFormat: Text.PlainText
                    color: Theme.foreground
                    font.weight: Font.DemiBold
                    elide: Text.ElideRight
                }
                Label {
                    Layout.fillWidth: true
                    text: shareTile.tile.subtitle
                    textFormat: Text.PlainText
                    color: Theme.muted
                    elide: Text.ElideRight
                }
            }
            Item {
                visible: shareTile.tile.disabled
                implicitWidth: enableButton.implicitWidth
                implicitHeight: enableButton.implicitHeight
                ToolButton {
                    id: enableButton
                    objectName: "enableShare"
                    anchors.fill: parent
                    enabled: shareTile.tile.canEnable && !shareTile.busy
                    contentItem: Icon { name: "play_arrow"; color: enableButton.enabled ? "#34C759" : Theme.outline }
                    onClicked: vm.enableShare(shareTile.tile.shareId)
                }
                // On the wrapper: a disabled button gets no hover, and the reason must stay readable.
                HoverHandler { id: enableHover }
                ToolTip.visible: enableHover.hovered
                ToolTip.text: shareTile.tile.canEnable ? "Enable share" : "Plan limit reached"
            }
            ToolButton {
                objectName: "disableShare"
                visible: !shareTile.tile.disabled
                enabled: !shareTile.busy
                contentItem: Icon { name: "pause"; color: Theme.foreground }
                ToolTip.visible: hovered
                ToolTip.text: "Disable share"
                onClicked: vm.disableShare(shareTile.tile.shareId)
            }
            ToolButton {
                objectName: "dropShare"
                enabled: !shareTile.busy
                contentItem: Icon { name: "delete"; color: Theme.error }
                ToolTip.visible: hovered
                ToolTip.text: "Cancel share"
                onClicked: vm.dropShare(shareTile.tile.shareId)
            }
        }
    }

    ShareDeviceSheet {
        id: shareSheet
    }

    // "Update access" of one sent share.
    Dialog {
        id: expiryDialog
        objectName: "expiryDialog"
        property string inviteId
        function openFor(id) {
            inviteId = id
            open()
        }
        anchors.centerIn: parent
        width: Math.min(460, root.width - 48)
        modal: true
        title: "Update access"
        Label {
            objectName: "expiryText"
            width: parent.width
            wrapMode: Text.Wrap
            text: expiryDialog.inviteId.length > 0 ? vm.expiryText(expiryDialog.inviteId) : ""
            textFormat: Text.PlainText
            color: Theme.foreground
        }
        footer: DialogButtonBox {
            Button {
                text: "Cancel"
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "expiryPermanent"
                text: "Permanent"
                flat: true
                onClicked: {
                    expiryDialog.close()
                    vm.makePermanent(expiryDialog.inviteId)
                }
            }
            Button {
                objectName: "expiryCustom"
                text: "Custom"
                flat: true
                onClicked: {
                    expiryDialog.close()
                    const start = vm.expiryPicker(expiryDialog.inviteId)
                    expiryDatePicker.inviteId = expiryDialog.inviteId
                    expiryDatePicker.minimum = start.minimum
                    expiryDatePicker.maximum = start.maximum
                    expiryDatePicker.openOn(start.openOn, false)
                }
            }
            Button {
                objectName: "expiryAddMonth"
                text: "Add one month"
                highlighted: true
                onClicked: {
                    expiryDialog.close()
                    vm.extendByMonth(expiryDialog.inviteId)
                }
            }
        }
    }
    DatePickerDialog {
        id: expiryDatePicker
        objectName: "expiryDatePicker"
        property string inviteId
        onPicked: (day) => vm.expireOn(inviteId, day)
    }
}
