import QtQuick
import QtQuick.Controls
import Tarnvale

// A small pill: the label in `color` on a 15 % fill with a 60 % outline.
Rectangle {
    id: root
    property string label
    property color tint: Theme.secondary
    implicitWidth: text.implicitWidth + 16
    implicitHeight: text.implicitHeight + 6
    radius: height / 2
    color: Qt.rgba(tint.r, tint.g, tint.b, 0.15)
    border.width: 1
    border.color: Qt.rgba(tint.r, tint.g, tint.b, 0.60)
    Label {
        id: text
        anchors.centerIn: parent
        text: root.label
        textFormat: Text.PlainText
        color: root.tint
        font.pixelSize: 11 * 4 / 3 // 11 pt
        font.weight: Font.DemiBold
    }
}
