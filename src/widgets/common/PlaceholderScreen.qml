import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnvale

// The page of a section that has no screen yet: just its title.
Page {
    id: root
    property string routeId
    background: Item {}
    header: ToolBar {
        background: Item {}
        Label {
            anchors.verticalCenter: parent.verticalCenter
            anchors.left: parent.left
            anchors.leftMargin: 24
            text: root.title
            font.pixelSize: 26
            font.weight: Font.Bold
            color: Theme.foreground
        }
    }
}
