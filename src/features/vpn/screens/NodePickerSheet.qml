import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnvale

// "Select Node": the nodes to connect to, the Peer / Exit choice and each node's route mode.
Drawer {
    id: sheet
    objectName: "nodePicker"
    property var vm
    edge: Qt.BottomEdge
    // Opens at 60% of the window; the handle drags it between 40% and 90%.
    property real fraction: 0.6
    height: (parent ? parent.height : 0) * fraction
    width: parent ? parent.width : 0
    onAboutToShow: fraction = 0.6
    // Drags on the sheet resize it (a tap outside or Escape closes it): the drawer's own
    // drag-to-close would take a downward resize away from the handle.
    interactive: false
    background: Rectangle {
        color: Theme.surface
        radius: 20
        border.color: Theme.cardBorder
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 12
        Item {
            objectName: "pickerHandle"
            Layout.fillWidth: true
            Layout.topMargin: -14
            implicitHeight: 24
            Rectangle { anchors.centerIn: parent; width: 44; height: 5; radius: 3; color: Theme.outline }
            DragHandler {
                id: resize
                target: null
                xAxis.enabled: false
                property real startFraction: 0.6
                onActiveChanged: if (active) startFraction = sheet.fraction
                onTranslationChanged: {
                    if (active && sheet.parent && sheet.parent.height > 0)
                        sheet.fraction = Math.max(0.4, Math.min(0.9, startFraction - translation.y / sheet.parent.height))
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Label { text: "Select Node"; font.pixelSize: 20; font.weight: Font.Bold; color: Theme.foreground; Layout.fillWidth: true }
            Row {
                spacing: 0
                Repeater {
                    model: [["Peer", "peer"], ["Exit", "exit"]]
                    Button {
                        required property var modelData
                        objectName: "mode_" + modelData[1]
                        text: modelData[0]
                        checkable: true
                        checked: sheet.vm.selectedMode === modelData[1]
                        onClicked: sheet.vm.selectedMode = modelData[1]
                        highlighted: checked
                    }
                }
            }
        }
        Label {
            visible: sheet.vm.pickerEntries.length === 0
            text: "No nodes available."
            color: Theme.muted
        }
        ListView {
            objectName: "pickerList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 6
            model: sheet.vm.pickerRows
            delegate: ItemDelegate {
                id: tile
                required property var modelData
                required property int index
                objectName: "pickNode_" + modelData.id + "_" + index
                width: ListView.view.width
                height: 64
                enabled: modelData.enabled
                opacity: enabled ? 1 : 0.45
                onClicked: sheet.vm.pick(modelData.id)
                contentItem: RowLayout {
                    spacing: 14
                    Item {
                        implicitWidth: 36
                        implicitHeight: 36
                        Icon { anchors.centerIn: parent; name: tile.modelData.icon; size: 28; color: Theme.secondary }
                        Rectangle {
                            width: 10; height: 10; radius: 5
                            anchors.right: parent.right
                            anchors.bottom: parent.bottom
                            color: tile.modelData.online ? "#34C759" : "#6B7280"
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 0
                        Label { textFormat: Text.PlainText; text: tile.modelData.name; color: Theme.foreground; font.weight: Font.DemiBold; elide: Text.ElideRight; Layout.fillWidth: true }
                        Label { textFormat: Text.PlainText; text: tile.modelData.subtitle; color: Theme.muted; font.pixelSize: 12; elide: Text.ElideRight; Layout.fillWidth: true }
                    }
                    Label { textFormat: Text.PlainText; text: tile.modelData.owner; visible: text.length > 0; color: Theme.muted; font.pixelSize: 12 }
                    ToolButton {
                        objectName: "routeMode_" + tile.modelData.id
                        enabled: true
                        ToolTip.visible: hovered
                        ToolTip.text: "Route mode"
                        contentItem: Icon { name: tile.modelData.routeIcon; size: 20; color: Theme.secondary }
                        onClicked: routeMenu.open()
                        Menu {
                            id: routeMenu
                            Repeater {
                                model: [["Automatic (Direct, then Hub)", "auto"], ["Hub Route", "hub"], ["Direct Route", "direct"]]
                                MenuItem {
                                    required property var modelData
                                    text: modelData[0]
                                    checkable: true
                                    checked: tile.modelData.routeMode === modelData[1]
                                    onTriggered: sheet.vm.setRouteMode(tile.modelData.id, modelData[1])
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
