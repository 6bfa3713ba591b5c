import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnvale
import Tarnvale.App

// One node group: its members, adding an approved device, removing a member, deleting it.
Page {
    id: root
    objectName: "groupDetailScreen"
    property string routeId
    title: vm.title
    background: Item {}

    GroupDetailViewModel {
        id: vm
        objectName: "groupDetailVm"
        groupId: root.routeId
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
                objectName: "groupTitle"
                Layout.fillWidth: true
                text: root.title
                textFormat: Text.PlainText
                font.pixelSize: 20
                font.weight: Font.DemiBold
                color: Theme.foreground
                elide: Text.ElideRight
            }
            Button {
                objectName: "addDeviceButton"
                visible: vm.found && !vm.loading
                enabled: vm.busyKeys.indexOf("add") < 0
                flat: true
                font.capitalization: Font.MixedCase
                contentItem: RowLayout {
                    spacing: 6
                    Icon { name: "add"; size: 20; color: Theme.secondary }
                    Label { text: "Add Device"; color: Theme.secondary; font.weight: Font.DemiBold }
                }
                onClicked: {
                    const candidates = vm.addCandidates()
                    if (candidates.length === 0)
                        return
                    addDialog.candidates = candidates
                    deviceBox.currentIndex = -1
                    addDialog.open()
                }
            }
            ToolButton {
                objectName: "deleteGroupButton"
                visible: vm.found && !vm.loading
                enabled: vm.busyKeys.indexOf("delete") < 0
                ToolTip.text: "Delete group"
                ToolTip.visible: hovered
                contentItem: Icon { name: "delete_outline"; color: Theme.error }
                onClicked: deleteDialog.open()
            }
        }
    }

    BusyIndicator {
        anchors.centerIn: parent
        running: vm.loading
        visible: running
    }

    Label {
        objectName: "groupNotFound"
        anchors.centerIn: parent
        visible: !vm.loading && !vm.found
        text: "Group not found."
        color: Theme.muted
    }

    ListView {
        id: list
        objectName: "membersList"
        anchors.fill: parent
        anchors.bottomMargin: 96
        visible: !vm.loading && vm.found
        clip: true
        spacing: 8
        model: vm.members
        boundsBehavior: Flickable.DragOverBounds
        ScrollBar.vertical: ScrollBar {}
        onDragEnded: if (contentY < -72) vm.refresh()

        header: ColumnLayout {
            width: Math.min(760, list.width - 48)
            x: (list.width - width) / 2
            spacing: 12
            Item { implicitHeight: 4 }
            AppCard {
                visible: vm.description.length > 0
                Layout.fillWidth: true
                implicitHeight: descriptionText.implicitHeight + 32
                Label {
                    id: descriptionText
                    anchors.fill: parent
                    anchors.margins: 16
                    wrapMode: Text.Wrap
                    text: vm.description
                    textFormat: Text.PlainText
                    color: Theme.foreground
                }
            }
            RowLayout {
                spacing: 16
                Label { objectName: "memberCount"; textFormat: Text.PlainText; text: vm.memberCount + " members"; color: Theme.muted }
                Rectangle { width: 8; height: 8; radius: 4; color: "#34C759" }
                Label { textFormat: Text.PlainText; text: vm.onlineCount + " online"; color: Theme.muted }
            }
            Label {
                text: "Members"
                font.pixelSize: 15
                font.weight: Font.DemiBold
                color: Theme.foreground
            }
            Label {
                objectName: "noMembers"
                visible: vm.members.length === 0
                text: "No members yet. Add a device."
                color: Theme.muted
            }
            Item { implicitHeight: 2 }
        }

        delegate: AppCard {
            id: card
            required property var modelData
            objectName: "member_" + modelData.name
            width: Math.min(760, list.width - 48)
            x: (list.width - width) / 2
            height: 68
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 8
                spacing: 14
                Item {
                    implicitWidth: 36
                    implicitHeight: 36
                    Icon { anchors.centerIn: parent; name: card.modelData.icon; size: 28; color: Theme.secondary }
                    Rectangle {
                        width: 10
                        height: 10
                        radius: 5
                        anchors.right: parent.right
                        anchors.bottom: parent.bottom
                        color: card.modelData.online ? "#34C759" : "#6B7280"
                        border.width: 2
                        border.color: Theme.surface
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        Layout.fillWidth: true
                        text: card.modelData.name
                        textFormat: Text.PlainText
                        font.weight: Font.DemiBold
                        color: Theme.foreground
                        elide: Text.ElideRight
                    }
                    Label { textFormat: Text.PlainText; text: card.modelData.subtitle; color: Theme.muted; font.pixelSize: 13 }
                }
                ToolButton {
                    objectName: "removeMember_" + card.modelData.name
                    enabled: vm.busyKeys.indexOf("member:" + card.modelData.deviceId) < 0
                    contentItem: Icon { name: "remove_circle_outline"; color: Theme.error }
                    onClicked: {
                        removeDialog.deviceId = card.modelData.deviceId
                        removeDialog.deviceName = card.modelData.name
                        removeDialog.open()
                    }
                }
            }
        }
    }

    Dialog {
        id: addDialog
        objectName: "addMemberDialog"
        property var candidates: []
        anchors.centerIn: parent
        width: Math.min(440, root.width - 48)
        modal: true
        title: "Add Member"
        ComboBox {
            id: deviceBox
            objectName: "memberChoice"
            width: parent.width
            model: addDialog.candidates
            textRole: "name"
            valueRole: "id"
            currentIndex: -1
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
        }
        footer: DialogButtonBox {
            Button {
                text: "Cancel"
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "addMemberConfirm"
                text: "Add"
                flat: true
                enabled: deviceBox.currentIndex >= 0
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onAccepted: vm.addMember(addDialog.candidates[deviceBox.currentIndex].id)
    }

    Dialog {
        id: removeDialog
        objectName: "removeMemberDialog"
        property string deviceId
        property string deviceName
        anchors.centerIn: parent
        width: Math.min(440, root.width - 48)
        modal: true
        title: "Remove Member"
        Label {
            width: parent.width
            wrapMode: Text.Wrap
            text: vm.removeQuestion(removeDialog.deviceName)
            textFormat: Text.PlainText
        }
        footer: DialogButtonBox {
            Button {
                text: "Cancel"
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "removeMemberConfirm"
                flat: true
                contentItem: Label { text: "Remove"; color: Theme.error; horizontalAlignment: Text.AlignHCenter }
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onAccepted: vm.removeMember(deviceId)
    }

    Dialog {
        id: deleteDialog
        objectName: "deleteGroupDialog"
        anchors.centerIn: parent
        width: Math.min(440, root.width - 48)
        modal: true
        title: "Delete Group"
        Label {
            width: parent.width
            wrapMode: Text.Wrap
            text: "This will permanently delete the group and remove all members."
        }
        footer: DialogButtonBox {
            Button {
                text: "Cancel"
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "deleteGroupConfirm"
                flat: true
                contentItem: Label { text: "Delete"; color: Theme.error; horizontalAlignment: Text.AlignHCenter }
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onAccepted: vm.deleteGroup()
    }
}
