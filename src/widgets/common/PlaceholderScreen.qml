import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnvale

// The page of a section that has no screen yet: just its title.
Page {
    id: root
    property string routeId
    background: Item {}
    header: Item {
        implicitHeight: 84
        Label {
            anchors.bottom: parent.bottom
            anchors.left: parent.left
            anchors.leftMargin: 28
            text: root.title
            textFormat: Text.PlainText
            font.pixelSize: 26
            font.weight: Font.Bold
            color: Theme.foreground
        }
    }
}
