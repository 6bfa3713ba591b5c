import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarnvale

// The filled call-to-action button; shows a spinner and `busyText` while busy.
Button {
    id: root
    property bool busy: false
    property string busyText
    implicitHeight: 52
    enabled: !busy
    Material.background: Theme.primary
    Material.foreground: "white"
    Material.roundedScale: Material.MediumScale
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
            color: "white"
            font: root.font
        }
        Item { Layout.fillWidth: true }
    }
}
