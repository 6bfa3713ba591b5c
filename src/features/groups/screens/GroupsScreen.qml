import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnvale
import Tarnvale.App

// "Node Groups": the account's groups of devices.
Page {
    id: root
    objectName: "groupsScreen"
    property string routeId
    title: "Node Groups"
    background: Item {}

    GroupsViewModel {
        id: vm
        objectName: "groupsVm"
    }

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
                objectName: "newGroupButton"
                enabled: vm.busyKeys.indexOf("create") < 0
                flat: true
                font.capitalization: Font.MixedCase
                contentItem: RowLayout {
                    spacing: 6
                    Icon { name: "add"; size: 20; color: Theme.secondary }
                    Label { text: "New Group"; color: Theme.secondary; font.weight: Font.DemiBold }
                }
                onClicked: {
                    nameField.text = ""
                    descriptionField.text = ""
                    createDialog.open()
                    nameField.field.forceActiveFocus()
                }
            }
        }
    }

    BusyIndicator {
        anchors.centerIn: parent
        running: vm.status === "loading"
        visible: running
    }

    ColumnLayout {
        objectName: "groupsError"
        anchors.centerIn: parent
        width: Math.min(420, parent.width - 48)
        visible: vm.status === "error"
        spacing: 12
        Icon { Layout.alignment: Qt.AlignHCenter; name: "error_outline"; size: 48; color: Theme.error }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: vm.errorMessage
            textFormat: Text.PlainText
            color: Theme.foreground
        }
        PrimaryButton {
            Layout.alignment: Qt.AlignHCenter
            text: "Retry"
            onClicked: vm.refresh()
        }
    }

    Label {
        objectName: "groupsEmpty"
        anchors.centerIn: parent
        visible: vm.status === "loaded" && vm.groups.length === 0
        text: "No groups yet. Create one to get started."
        color: Theme.muted
    }

    ListView {
        id: list
        objectName: "groupsList"
        anchors.fill: parent
        anchors.topMargin: 8
        anchors.bottomMargin: 96
        visible: vm.status === "loaded" && vm.groups.length > 0
        clip: true
        spacing: 8
        model: vm.groups
        boundsBehavior: Flickable.DragOverBounds
        ScrollBar.vertical: ScrollBar {}
        onDragEnded: if (contentY < -72) vm.refresh()

        delegate: ItemDelegate {
            id: tile
            required property var modelData
            objectName: "groupTile_" + modelData.name
            width: Math.min(760, list.width - 48)
            x: (list.width - width) / 2
            height: 72
            background: AppCard {
                color: tile.hovered ? Qt.rgba(0.10, 0.15, 0.28, 0.85) : Theme.card
            }
            onClicked: App.router.push("/groups/" + encodeURIComponent(modelData.id))
            contentItem: RowLayout {
                spacing: 16
                Icon { name: "workspaces"; size: 30; color: Theme.secondary; Layout.preferredWidth: 36 }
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
                Rectangle {
                    objectName: "onlineChip"
                    visible: tile.modelData.online > 0
                    implicitWidth: chipRow.implicitWidth + 20
                    implicitHeight: 26
                    radius: 13
                    color: Qt.rgba(0.20, 0.78, 0.35, 0.14)
                    RowLayout {
                        id: chipRow
                        anchors.centerIn: parent
                        spacing: 6
                        Rectangle { width: 8; height: 8; radius: 4; color: "#34C759" }
                        Label { textFormat: Text.PlainText; text: tile.modelData.online + " online"; color: "#34C759"; font.pixelSize: 12 }
                    }
                }
                Icon { name: "chevron_right"; color: Theme.muted }
            }
        }
    }

    Dialog {
        id: createDialog
        objectName: "createGroupDialog"
        anchors.centerIn: parent
        width: Math.min(440, root.width - 48)
        modal: true
        title: "Create Group"
        ColumnLayout {
            width: parent.width
            spacing: 12
            AppTextField {
                id: nameField
                objectName: "groupNameField"
                Layout.fillWidth: true
                label: "Group Name"
            }
            AppTextField {
                id: descriptionField
                objectName: "groupDescriptionField"
                Layout.fillWidth: true
                label: "Description (optional)"
            }
        }
        footer: DialogButtonBox {
            Button {
                text: "Cancel"
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "createGroupConfirm"
                text: "Create"
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onAccepted: vm.create(nameField.text, descriptionField.text)
    }
}
