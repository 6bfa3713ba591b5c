import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarnvale

// The filled call-to-action button; shows a spinner and `busyText` while busy, and an optional
// trailing icon (`iconName`) otherwise.
Button {
    id: root
    property bool busy: false
    property string busyText
    property string iconName
    implicitHeight: 52
    enabled: !busy
    topInset: 0
    bottomInset: 0
    Material.foreground: "white"
    font.family: Theme.fontFamily
    font.weight: Font.DemiBold
    font.capitalization: Font.MixedCase

    contentItem: RowLayout {
        spacing: 10
        Item { Layout.fillWidth: true }
        BusyIndicator {
            visible: root.busy
            running: root.busy
            implicitWidth: 22
            implicitHeight: 22
            Material.accent: "white"
        }
        Label {
            text: root.busy ? root.busyText : root.text
            textFormat: Text.PlainText
            color: "white"
            font: root.font
        }
        Icon {
            visible: !root.busy && root.iconName.length > 0
            name: root.iconName
            size: 20
            color: "white"
        }
        Item { Layout.fillWidth: true }
    }

    // Drawn here rather than through the style: rounded corners need Qt 6.5's Material.
    background: Rectangle {
        implicitHeight: 52
        radius: Theme.inputRadius
        opacity: root.enabled ? 1 : (root.busy ? 0.8 : 0.45)
        border.width: root.visualFocus ? 2 : 0
        border.color: Theme.secondary
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0.0; color: Theme.primary }
            GradientStop { position: 1.0; color: Qt.lighter(Theme.primary, 1.2) }
        }
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: "white"
            opacity: root.down ? 0.16 : (root.hovered ? 0.08 : 0)
            Behavior on opacity { NumberAnimation { duration: 120 } }
        }
    }
    HoverHandler { cursorShape: Qt.PointingHandCursor }
}
