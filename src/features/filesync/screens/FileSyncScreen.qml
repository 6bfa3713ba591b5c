import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnvale
import Tarnvale.App

// "File Sync": this machine's backup schedules with their controls, and the recent runs.
Page {
    id: root
    objectName: "fileSyncScreen"
    property string routeId
    property bool leftOnce: false
    title: "File Sync"
    background: Item {}

    FileSyncViewModel {
        id: vm
        objectName: "fileSyncVm"
    }

    // Back from the schedule screen (or any screen above): load again.
    StackView.onActivated: if (root.leftOnce) vm.reload()
    StackView.onDeactivated: root.leftOnce = true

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
            Button {
                objectName: "setUpHostButton"
                visible: vm.desktop
                flat: true
                font.capitalization: Font.MixedCase
                icon.source: ""
                contentItem: RowLayout {
                    spacing: 6
                    Icon { name: "computer"; size: 20; color: Theme.secondary }
                    Label { text: "Set up host"; color: Theme.secondary; font.weight: Font.DemiBold }
                }
                onClicked: vm.setUpHost()
            }
            Button {
                objectName: "newScheduleButton"
                enabled: vm.deviceKnown
                flat: true
                font.capitalization: Font.MixedCase
                contentItem: RowLayout {
                    spacing: 6
                    opacity: parent.enabled ? 1 : 0.4
                    Icon { name: "add"; size: 20; color: Theme.secondary }
                    Label { text: "New schedule"; color: Theme.secondary; font.weight: Font.DemiBold }
                }
                onClicked: vm.newSchedule()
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
        objectName: "fileSyncList"
        anchors.fill: parent
        anchors.bottomMargin: 96
        visible: !vm.loading
        clip: true
        spacing: 8
        boundsBehavior: Flickable.DragOverBounds
        ScrollBar.vertical: ScrollBar {}
        onDragEnded: if (contentY < -72) vm.reload()
        model: vm.schedules.length > 0 ? vm.schedules : []

        header: ColumnLayout {
            width: Math.min(760, list.width - 48)
            x: (list.width - width) / 2
            spacing: 12
            Item { implicitHeight: 4 }
            AppCard {
                objectName: "syncProgressBanner"
                visible: vm.syncing
                Layout.fillWidth: true
                implicitHeight: 56
                color: Qt.rgba(0.18, 0.42, 1.0, 0.14)
                RowLayout {
                    anchors.fill: parent
                    anchors.margins: 16
                    spacing: 12
                    BusyIndicator { implicitWidth: 24; implicitHeight: 24; running: vm.syncing }
                    Label {
                        objectName: "syncProgressText"
                        Layout.fillWidth: true
                        text: vm.progressText
                        textFormat: Text.PlainText
                        color: Theme.foreground
                        elide: Text.ElideRight
                    }
                    Button {
                        objectName: "syncCancelButton"
                        text: "Cancel"
                        flat: true
                        onClicked: vm.cancelSync()
                    }
                }
            }
            ColumnLayout {
                objectName: "fileSyncEmpty"
                visible: vm.schedules.length === 0
                Layout.fillWidth: true
                Layout.topMargin: 64
                spacing: 12
                Icon { Layout.alignment: Qt.AlignHCenter; name: "sync"; size: 72; color: Theme.muted }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: "No sync schedules yet"
                    font.pixelSize: 18
                    font.weight: Font.DemiBold
                    color: Theme.foreground
                }
                Label {
                    objectName: "fileSyncEmptyHint"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: vm.emptyHint
                    textFormat: Text.PlainText
                    color: Theme.muted
                }
            }
            Label {
                objectName: "backgroundNote"
                visible: vm.backgroundNote !== "" && vm.schedules.length > 0
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: vm.backgroundNote
                textFormat: Text.PlainText
                color: "#F59E0B"
                font.pixelSize: 13
            }
            Label {
                visible: vm.schedules.length > 0
                text: "Sync schedules"
                font.pixelSize: 15
                font.weight: Font.DemiBold
                color: Theme.muted
            }
        }

        delegate: AppCard {
            id: card
            required property var modelData
            objectName: "scheduleCard_" + modelData.id
            width: Math.min(760, list.width - 48)
            x: (list.width - width) / 2
            height: 124
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 8
                spacing: 14
                Icon {
                    name: "sync"
                    size: 28
                    color: card.modelData.enabled ? Theme.primary : "#6B7280"
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        Layout.fillWidth: true
                        text: card.modelData.name
                        textFormat: Text.PlainText
                        font.pixelSize: 16
                        font.weight: Font.DemiBold
                        color: Theme.foreground
                        elide: Text.ElideRight
                    }
                    Label {
                        Layout.fillWidth: true
                        text: card.modelData.route
                        textFormat: Text.PlainText
                        color: Theme.foreground
                        opacity: 0.8
                        elide: Text.ElideMiddle
                    }
                    Label {
                        text: card.modelData.label
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        color: Theme.muted
                    }
                    Label {
                        objectName: "scheduleNextRun_" + card.modelData.id
                        Layout.fillWidth: true
                        text: card.modelData.nextRun
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        color: Theme.muted
                        elide: Text.ElideRight
                    }
                    Label {
                        objectName: "scheduleLastResult_" + card.modelData.id
                        visible: text !== ""
                        Layout.fillWidth: true
                        text: card.modelData.lastResult
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        color: card.modelData.lastFailed ? Theme.error : card.modelData.lastWarned ? "#D9822B" : "#34C759"
                        wrapMode: Text.Wrap
                        maximumLineCount: 3
                        elide: Text.ElideRight
                    }
                }
                BusyIndicator {
                    visible: card.modelData.running
                    running: visible
                    implicitWidth: 28
                    implicitHeight: 28
                }
                ToolButton {
                    objectName: "scheduleMenu_" + card.modelData.id
                    visible: !card.modelData.running
                    enabled: vm.busyKeys.indexOf("schedule:" + card.modelData.id) < 0
                             && vm.busyKeys.indexOf("browse:" + card.modelData.id) < 0
                    implicitWidth: 44
                    implicitHeight: 44
                    contentItem: Icon { name: "more_vert"; color: Theme.foreground }
                    onClicked: menu.open()
                    Menu {
                        id: menu
                        MenuItem {
                            objectName: "menuSync"
                            text: "Sync now"
                            onTriggered: vm.syncNow(card.modelData.id)
                        }
                        MenuItem {
                            text: "Browse files"
                            onTriggered: vm.browse(card.modelData.id)
                        }
                        MenuItem {
                            text: card.modelData.enabled ? "Disable" : "Enable"
                            onTriggered: vm.toggle(card.modelData.id)
                        }
                        MenuItem {
                            contentItem: Label { text: "Delete"; color: Theme.error; leftPadding: 12 }
                            onTriggered: {
                                deleteDialog.scheduleId = card.modelData.id
                                deleteDialog.open()
                            }
                        }
                    }
                }
            }
        }

        footer: ColumnLayout {
            width: Math.min(760, list.width - 48)
            x: (list.width - width) / 2
            spacing: 6
            visible: vm.schedules.length > 0 && vm.jobs.length > 0
            Label {
                Layout.topMargin: 16
                text: "Recent syncs"
                font.pixelSize: 15
                font.weight: Font.DemiBold
                color: Theme.muted
            }
            Repeater {
                model: vm.schedules.length > 0 ? vm.jobs : []
                delegate: RowLayout {
                    id: job
                    required property var modelData
                    objectName: "jobRow"
                    Layout.fillWidth: true
                    Layout.preferredWidth: parent ? parent.width : 0
                    Layout.preferredHeight: 48
                    spacing: 12
                    Icon {
                        name: job.modelData.kind === "success" ? "check_circle"
                            : job.modelData.kind === "failed" ? "error" : "warning"
                        color: job.modelData.kind === "success" ? "#34C759"
                             : job.modelData.kind === "failed" ? Theme.error : "#F59E0B"
                        size: 22
                        Layout.preferredWidth: 24
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 0
                        Label {
                            Layout.fillWidth: true
                            text: job.modelData.title
                            textFormat: Text.PlainText
                            color: Theme.foreground
                            font.weight: Font.DemiBold
                            elide: Text.ElideRight
                        }
                        Label {
                            Layout.fillWidth: true
                            objectName: "jobSubtitle"
                            text: job.modelData.subtitle
                            textFormat: Text.PlainText
                            color: Theme.muted
                            font.pixelSize: 13
                        }
                    }
                    Label { textFormat: Text.PlainText; text: job.modelData.age; color: Theme.muted; font.pixelSize: 12 }
                }
            }
            Item { implicitHeight: 24 }
        }
    }

    Dialog {
        id: deleteDialog
        objectName: "deleteScheduleDialog"
        property string scheduleId
        anchors.centerIn: parent
        width: Math.min(420, root.width - 48)
        modal: true
        title: "Delete schedule?"
        Label {
            width: parent.width
            wrapMode: Text.Wrap
            text: vm.deleteQuestion(deleteDialog.scheduleId)
            textFormat: Text.PlainText
        }
        footer: DialogButtonBox {
            Button {
                text: "Cancel"
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                text: "Delete"
                flat: true
                contentItem: Label { text: "Delete"; color: Theme.error; horizontalAlignment: Text.AlignHCenter }
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onAccepted: vm.remove(scheduleId)
    }
}
