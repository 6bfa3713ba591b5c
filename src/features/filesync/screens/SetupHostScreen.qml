import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import Tarnvale
import Tarnvale.App

// "Set up sync host": register this PC, run the agent, expose folders, share with the network.
Page {
    id: root
    objectName: "setupHostScreen"
    property string routeId
    title: "Set up sync host"
    background: Item {}

    SetupHostViewModel {
        id: vm
        objectName: "setupHostVm"
        onFolderAdded: path => {
            folderName.text = ""
            folderPath.text = path
        }
        // A registration found on the backend brings its port.
        onPortLoaded: port => portField.text = port
    }

    component StepCard: AppCard {
        id: step
        property int number
        property bool done: false
        property string heading
        default property alias content: body.data
        Layout.fillWidth: true
        implicitHeight: stepColumn.implicitHeight + 36
        ColumnLayout {
            id: stepColumn
            anchors.fill: parent
            anchors.margins: 18
            spacing: 12
            RowLayout {
                spacing: 12
                Rectangle {
                    width: 30
                    height: 30
                    radius: 15
                    color: step.done ? "#2E9B5F" : Theme.primary
                    Label {
                        anchors.centerIn: parent
                        visible: !step.done
                        text: step.number
                        textFormat: Text.PlainText
                        color: "white"
                        font.weight: Font.Bold
                    }
                    Icon {
                        anchors.centerIn: parent
                        visible: step.done
                        name: "check"
                        size: 18
                        color: "white"
                    }
                }
                Label {
                    Layout.fillWidth: true
                    text: step.heading
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 16
                    font.weight: Font.Bold
                    color: Theme.foreground
                }
            }
            ColumnLayout {
                id: body
                Layout.fillWidth: true
                spacing: 10
            }
        }
    }
    component Note: Label {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        color: Theme.muted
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
                Layout.fillWidth: true
                text: root.title
                textFormat: Text.PlainText
                font.pixelSize: 20
                font.weight: Font.DemiBold
                color: Theme.foreground
            }
        }
    }

    FolderDialog {
        id: folderPicker
        title: "Select sync folder"
        onAccepted: {
            const path = decodeURIComponent(selectedFolder.toString().replace(/^file:\/\//, ""))
            folderPath.text = path
            if (folderName.text.trim().length === 0)
                folderName.text = vm.folderNameFromPath(path)
        }
    }

    Flickable {
        id: flick
        anchors.fill: parent
        anchors.bottomMargin: 96
        contentWidth: width
        contentHeight: column.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(760, flick.width - 48)
            x: (flick.width - width) / 2
            y: 8
            spacing: 14

            StepCard {
                objectName: "stepRegister"
                number: 1
                done: vm.registered
                heading: "Register this device as a sync host"
                Note {
                    text: "This lets your phone discover and connect to this PC for file sync. A unique token is generated and stored securely."
                }
                AppTextField {
                    id: portField
                    objectName: "agentPort"
                    Layout.fillWidth: true
                    label: "Agent port"
                    text: "8765"
                    helperText: "Default 8765 — must be open in your firewall"
                    field.inputMethodHints: Qt.ImhDigitsOnly
                    field.validator: RegularExpressionValidator { regularExpression: /[0-9]*/ }
                }
                PrimaryButton {
                    objectName: "registerHost"
                    Layout.fillWidth: true
                    text: "Register host"
                    busy: vm.registering
                    onClicked: vm.registerHost(portField.text)
                }
                Label {
                    visible: vm.registered && vm.shownToken.length > 0
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: "Host registered. Install and start the sync agent on this PC using the token below."
                    color: Theme.foreground
                }
                Rectangle {
                    objectName: "tokenDisplay"
                    visible: vm.registered && vm.shownToken.length > 0
                    Layout.fillWidth: true
                    implicitHeight: 48
                    radius: 10
                    color: "#0A0F1E"
                    border.color: Theme.outline
                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 14
                        anchors.rightMargin: 4
                        Label {
                            objectName: "tokenText"
                            Layout.fillWidth: true
                            text: vm.shownToken
                            textFormat: Text.PlainText
                            font.family: "monospace"
                            elide: Text.ElideRight
                            color: Theme.foreground
                        }
                        ToolButton {
                            objectName: "copyToken"
                            ToolTip.text: "Copy token"
                            ToolTip.visible: hovered
                            contentItem: Icon { name: "content_copy"; size: 20; color: Theme.secondary }
                            onClicked: vm.copyToken()
                        }
                    }
                }
            }

            StepCard {
                number: 2
                heading: "Sync host agent"
                Note { text: "Download stowhost for your OS and run it with your token:" }
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: code.implicitHeight + 24
                    radius: 10
                    color: "#05080F"
                    ToolButton {
                        id: copyCommand
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        ToolTip.text: "Copy command"
                        ToolTip.visible: hovered
                        contentItem: Icon { name: "content_copy"; size: 18; color: Theme.secondary }
                        onClicked: vm.copyCommand()
                    }
                    TextEdit {
                        id: code
                        objectName: "agentCommand"
                        anchors.fill: parent
                        anchors.margins: 12
                        anchors.rightMargin: copyCommand.width + 8
                        readOnly: true
                        selectByMouse: true
                        text: vm.agentCommand
                        font.family: "monospace"
                        color: "#B5F5C8"
                        wrapMode: TextEdit.Wrap
                    }
                }
                Note { text: "To run as a background service, see the README in the Infra/stowhost folder." }
            }

            StepCard {
                objectName: "stepFolders"
                number: 3
                done: vm.folders.length > 0
                heading: "Add folders to expose for sync"
                Repeater {
                    model: vm.folders
                    delegate: RowLayout {
                        required property var modelData
                        objectName: "hostFolder_" + modelData.id
                        Layout.fillWidth: true
                        spacing: 12
                        Icon { name: "folder"; color: "#F5B342"; size: 24 }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 0
                            Label { textFormat: Text.PlainText; text: modelData.name; color: Theme.foreground; font.weight: Font.DemiBold }
                            Label { textFormat: Text.PlainText; text: modelData.path; color: Theme.muted; font.pixelSize: 12; elide: Text.ElideMiddle; Layout.fillWidth: true }
                        }
                        ToolButton {
                            objectName: "deleteFolder_" + modelData.name
                            enabled: vm.busyKeys.indexOf("folder:" + modelData.id) < 0
                            contentItem: Icon { name: "delete_outline"; size: 20; color: Theme.muted }
                            onClicked: vm.deleteFolder(modelData.id)
                        }
                    }
                }
                Rectangle {
                    visible: vm.folders.length > 0
                    Layout.fillWidth: true
                    implicitHeight: 1
                    color: Theme.outline
                }
                AppTextField {
                    id: folderName
                    objectName: "folderName"
                    Layout.fillWidth: true
                    label: "Display name"
                    placeholder: "e.g. Photos Backup"
                }
                AppTextField {
                    id: folderPath
                    objectName: "folderPath"
                    Layout.fillWidth: true
                    label: "Folder path on this PC"
                    text: vm.defaultFolderPath
                    placeholder: vm.windows ? "C:\\Users\\You\\SyncBackup" : "/home/you/sync-backup"
                    trailing: ToolButton {
                        ToolTip.text: "Browse"
                        ToolTip.visible: hovered
                        contentItem: Icon { name: "folder_open"; size: 20; color: Theme.secondary }
                        onClicked: folderPicker.open()
                    }
                }
                Button {
                    text: "Browse"
                    flat: true
                    icon.name: "folder"
                    font.capitalization: Font.MixedCase
                    onClicked: folderPicker.open()
                }
                Button {
                    objectName: "addFolder"
                    enabled: vm.busyKeys.indexOf("addFolder") < 0
                    Layout.fillWidth: true
                    text: "Add folder"
                    font.capitalization: Font.MixedCase
                    onClicked: vm.addFolder(folderName.text, folderPath.text)
                }
            }

            StepCard {
                objectName: "stepShare"
                number: 4
                done: vm.shared
                heading: "Share with VPN network"
                Note {
                    text: "When enabled, other users on your VPN network can choose this PC as a sync target from their phone."
                }
                RowLayout {
                    Layout.fillWidth: true
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label { text: "Make this host shareable"; color: Theme.foreground }
                        Label {
                            text: vm.shared ? "Other VPN users can sync to this PC" : "Only you can sync to this PC"
                            textFormat: Text.PlainText
                            color: Theme.muted
                            font.pixelSize: 12
                        }
                    }
                    Switch {
                        objectName: "shareSwitch"
                        enabled: vm.deviceKnown && !vm.sharing
                        checked: vm.shared
                        onToggled: vm.setShared(checked)
                    }
                }
                ProgressBar {
                    visible: vm.sharing
                    indeterminate: true
                    Layout.fillWidth: true
                }
            }
        }
    }
}
