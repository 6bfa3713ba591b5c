import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnvale

// A text-only button: links inside a line of text, "Skip" and the like.
AbstractButton {
    id: root
    property color color: Theme.secondary
    property string iconName
    property int pixelSize: 14

    padding: 6
    implicitWidth: content.implicitWidth + leftPadding + rightPadding
    implicitHeight: Math.max(32, content.implicitHeight + topPadding + bottomPadding)
    font.family: Theme.fontFamily
    font.pixelSize: pixelSize
    font.weight: Font.DemiBold
    focusPolicy: Qt.StrongFocus

    contentItem: RowLayout {
        id: content
        spacing: 6
        Label {
            text: root.text
            textFormat: Text.PlainText
            font: root.font
            color: root.enabled ? (root.hovered ? Qt.lighter(root.color, 1.15) : root.color) : Theme.muted
        }
        Icon {
            visible: root.iconName.length > 0
            name: root.iconName
            size: root.pixelSize + 4
            color: root.enabled ? root.color : Theme.muted
        }
    }
    background: Rectangle {
        radius: 8
        color: root.down ? Qt.rgba(0.35, 0.66, 1.0, 0.16)
                         : (root.hovered || root.visualFocus ? Qt.rgba(0.35, 0.66, 1.0, 0.08) : "transparent")
        border.width: root.visualFocus ? 1 : 0
        border.color: Theme.secondary
    }
    HoverHandler { cursorShape: Qt.PointingHandCursor }
}
