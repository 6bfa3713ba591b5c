import QtQuick
import Tarnvale

// A Material icon by its ligature name ("lock", "visibility", ...).
Text {
    id: root
    property string name
    property int size: 24
    text: name
    textFormat: Text.PlainText
    font.family: Theme.iconFamily
    font.pixelSize: size
    color: Theme.foreground
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
}
