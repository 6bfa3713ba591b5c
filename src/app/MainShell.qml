import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarnvale
import Tarnvale.App

// The frame of the five sections: one stack per tab, kept across tab switches, under a
// floating tab bar.
Item {
    id: root

    readonly property var tabs: [
        { title: "Home", icon: "home" },
        { title: "Devices", icon: "devices" },
        { title: "Groups", icon: "group" },
        { title: "Shared", icon: "share" },
        { title: "Profile", icon: "person" }
    ]

    StackLayout {
        anchors.fill: parent
        currentIndex: App.router.currentBranch
        Repeater {
            model: root.tabs.length
            BranchStack {
                required property int index
                objectName: "branch" + index
                branch: index
            }
        }
    }

    Rectangle {
        id: bar
        objectName: "tabBar"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16
        width: Math.min(parent.width - 32, Theme.tabBarMaxWidth)
        height: 68
        radius: 24
        color: Theme.tabBar
        border.color: Theme.cardBorder

        RowLayout {
            anchors.fill: parent
            anchors.margins: 6
            spacing: 4
            Repeater {
                model: root.tabs
                delegate: AbstractButton {
                    id: tab
                    required property var modelData
                    required property int index
                    objectName: "tab" + modelData.title
                    readonly property bool selected: App.router.currentBranch === index
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1 // equal shares, whatever the label
                    Layout.fillHeight: true
                    onClicked: App.router.selectTab(index)
                    background: Rectangle {
                        radius: 18
                        color: tab.selected ? Qt.rgba(0.18, 0.42, 1.0, 0.22) : (tab.hovered ? Qt.rgba(1, 1, 1, 0.05) : "transparent")
                    }
                    contentItem: ColumnLayout {
                        spacing: 2
                        Icon {
                            Layout.alignment: Qt.AlignHCenter
                            name: tab.modelData.icon
                            size: 22
                            color: tab.selected ? Theme.secondary : Theme.muted
                        }
                        Label {
                            Layout.alignment: Qt.AlignHCenter
                            text: tab.modelData.title
                            textFormat: Text.PlainText
                            font.pixelSize: 12
                            font.weight: tab.selected ? Font.DemiBold : Font.Normal
                            color: tab.selected ? Theme.foreground : Theme.muted
                        }
                    }
                }
            }
        }
    }
}
