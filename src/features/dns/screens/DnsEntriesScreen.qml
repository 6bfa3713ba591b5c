import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnvale
import Tarnvale.App

// "Custom DNS": host names that resolve to the given addresses while connected.
Page {
    id: root
    objectName: "dnsScreen"
    property string routeId
    title: "Custom DNS"
    background: Item {}

    DnsEntriesViewModel {
        id: vm
        objectName: "dnsVm"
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
            }
            Button {
                objectName: "addEntryButton"
                enabled: vm.busyKeys.indexOf("add") < 0
                flat: true
                font.capitalization: Font.MixedCase
                contentItem: RowLayout {
                    spacing: 6
                    Icon { name: "add"; size: 20; color: Theme.secondary }
                    Label { text: "Add entry"; color: Theme.secondary; font.weight: Font.DemiBold }
                }
                onClicked: {
                    hostField.text = ""
                    addressField.text = ""
                    hostField.errorText = ""
                    addressField.errorText = ""
                    addDialog.open()
                    hostField.field.forceActiveFocus()
                }
            }
        }
    }

    BusyIndicator {
        anchors.centerIn: parent
        running: vm.loading
        visible: running
    }

    ListView {
        id: list
        objectName: "dnsList"
        anchors.fill: parent
        anchors.topMargin: 8
        anchors.bottomMargin: 96
        visible: !vm.loading
        clip: true
        spacing: 8
        model: vm.entries
        boundsBehavior: Flickable.DragOverBounds
        ScrollBar.vertical: ScrollBar {}
        onDragEnded: if (contentY < -72) vm.refresh()

        delegate: AppCard {
            id: card
            required property var modelData
            readonly property bool busy: vm.busyKeys.indexOf("entry:" + modelData.id) >= 0
            objectName: "dnsEntry_" + modelData.hostname
            width: Math.min(760, list.width - 48)
            x: (list.width - width) / 2
            implicitHeight: 68
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 8
                spacing: 14
                Icon { name: "dns"; color: Theme.secondary }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        Layout.fillWidth: true
                        text: card.modelData.hostname
                        textFormat: Text.PlainText
                        color: Theme.foreground
                        font.weight: Font.DemiBold
                        elide: Text.ElideRight
                    }
                    Label {
                        Layout.fillWidth: true
                        text: card.modelData.subtitle
                        textFormat: Text.PlainText
                        color: Theme.muted
                        elide: Text.ElideRight
                    }
                }
                Switch {
                    id: sharedSwitch
                    objectName: "sharedSwitch"
                    checked: card.modelData.shared
                    enabled: !card.busy
                    ToolTip.visible: hovered
                    ToolTip.text: card.modelData.tooltip
                    onToggled: {
                        vm.setShared(card.modelData.id, checked)
                        // The switch shows the entry as the backend has it: the new value once saved.
                        checked = Qt.binding(() => card.modelData.shared)
                    }
                }
                ToolButton {
                    objectName: "deleteEntry"
                    enabled: !card.busy
                    contentItem: Icon { name: "delete"; color: Theme.error }
                    onClicked: deleteDialog.openFor(card.modelData.id)
                }
            }
        }
    }

    ColumnLayout {
        objectName: "dnsEmpty"
        anchors.centerIn: parent
        width: Math.min(460, parent.width - 48)
        visible: !vm.loading && vm.entries.length === 0
        spacing: 10
        Icon { Layout.alignment: Qt.AlignHCenter; name: "dns"; size: 48; color: Theme.muted }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "No custom DNS entries yet"
            font.pixelSize: 18
            font.weight: Font.DemiBold
            color: Theme.foreground
        }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "Add a hostname and IP — while connected to the VPN, that hostname will resolve to the IP you set."
            color: Theme.muted
        }
    }

    Dialog {
        id: addDialog
        objectName: "addDnsDialog"
        anchors.centerIn: parent
        width: Math.min(440, root.width - 48)
        modal: true
        title: "Add DNS entry"
        ColumnLayout {
            width: parent.width
            spacing: 12
            AppTextField {
                id: hostField
                objectName: "dnsHostField"
                Layout.fillWidth: true
                label: "Hostname"
                placeholder: "e.g. printer.home"
            }
            AppTextField {
                id: addressField
                objectName: "dnsAddressField"
                Layout.fillWidth: true
                label: "IP address"
                placeholder: "e.g. 192.168.1.50"
            }
        }
        footer: DialogButtonBox {
            Button {
                text: "Cancel"
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "dnsAddConfirm"
                text: "Add"
                flat: true
                onClicked: {
                    const problems = vm.validate(hostField.text, addressField.text)
                    hostField.errorText = problems.hostname
                    addressField.errorText = problems.address
                    if (problems.hostname.length === 0 && problems.address.length === 0) {
                        addDialog.close()
                        vm.add(hostField.text, addressField.text)
                    }
                }
            }
        }
    }

    Dialog {
        id: deleteDialog
        objectName: "deleteDnsDialog"
        property string entryId
        function openFor(id) {
            entryId = id
            open()
        }
        anchors.centerIn: parent
        width: Math.min(440, root.width - 48)
        modal: true
        title: "Delete entry?"
        Label {
            objectName: "deleteQuestion"
            width: parent.width
            wrapMode: Text.Wrap
            text: deleteDialog.entryId.length > 0 ? vm.deleteQuestion(deleteDialog.entryId) : ""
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
                objectName: "dnsDeleteConfirm"
                flat: true
                contentItem: Label { text: "Delete"; color: Theme.error; font.weight: Font.DemiBold; horizontalAlignment: Text.AlignHCenter }
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onAccepted: vm.remove(entryId)
    }
}
