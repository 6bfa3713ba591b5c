import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnvale

// Picks one of the given devices (maps with id, deviceName, platform, isOnline); `chosen` carries
// its id, nothing is sent when the sheet is dismissed.
Drawer {
    id: sheet
    objectName: "devicePicker"
    property string title
    property var devices: []
    signal chosen(string deviceId)
    edge: Qt.BottomEdge
    width: parent ? parent.width : 0
    height: Math.min(parent ? parent.height * 0.7 : 0, list.contentHeight + 100)
    background: Rectangle { color: Theme.surface; radius: 20; border.color: Theme.cardBorder }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 10
        Label { textFormat: Text.PlainText; text: sheet.title; font.pixelSize: 18; font.weight: Font.Bold; color: Theme.foreground }
        ListView {
            id: list
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: sheet.devices
            delegate: ItemDelegate {
                required property var modelData
                width: ListView.view.width
                onClicked: {
                    sheet.chosen(modelData.id)
                    sheet.close()
                }
                contentItem: RowLayout {
                    spacing: 12
                    Rectangle { width: 10; height: 10; radius: 5; color: modelData.isOnline ? "#22E06B" : "#6B7280" }
                    ColumnLayout {
                        spacing: 0
                        Label { textFormat: Text.PlainText; text: modelData.deviceName; color: Theme.foreground }
                        Label { textFormat: Text.PlainText; text: modelData.platform; color: Theme.muted; font.pixelSize: 12 }
                    }
                }
            }
        }
    }
}
