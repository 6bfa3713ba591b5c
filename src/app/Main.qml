import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarnvale
import Tarnvale.App

// The application window: the sign-in pages or the tabbed shell, and the notice host.
ApplicationWindow {
    id: root
    width: 1120
    height: 780
    minimumWidth: 420
    minimumHeight: 560
    visible: true
    title: App.title
    color: Theme.background

    Material.theme: Material.Dark
    Material.primary: Theme.primary
    Material.accent: Theme.primary
    Material.background: Theme.background
    Material.foreground: Theme.foreground
    font.family: Theme.fontFamily

    // A soft glow behind everything, as on the cards' palette.
    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            GradientStop { position: 0.0; color: "#0A1733" }
            GradientStop { position: 0.55; color: Theme.background }
            GradientStop { position: 1.0; color: Theme.background }
        }
    }

    // While the developer option is on, nothing the app shows as connected carries traffic.
    header: Rectangle {
        objectName: "simulatedTunnelBanner"
        visible: App.simulatedTunnel
        height: visible ? simulatedText.implicitHeight + 12 : 0
        color: "#5C3B00"
        Label {
            id: simulatedText
            anchors.centerIn: parent
            width: parent.width - 24
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            color: "#FFE0A3"
            font.pixelSize: 13
            text: "Simulated tunnel (developer option): connections are shown, but no traffic passes through the VPN."
        }
    }

    BranchStack {
        id: authPages
        objectName: "authPages"
        anchors.fill: parent
        branch: -1
        visible: !App.router.inShell
    }

    Loader {
        objectName: "shellLoader"
        anchors.fill: parent
        active: App.router.inShell
        sourceComponent: MainShell {}
    }

    NoticeHost {}
}
