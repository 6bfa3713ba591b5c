import QtQuick
import QtQuick.Controls
import Tarnvale
import Tarnvale.App

// Shows the app's transient notices, one at a time, above the tab bar.
Item {
    id: root
    anchors.fill: parent
    z: 1000

    property string message
    property bool isError: false
    property string tint

    Connections {
        target: App.notices
        function onPosted(message, isError, durationMs, tint) {
            root.message = message
            root.isError = isError
            root.tint = tint
            hideTimer.interval = durationMs
            hideTimer.restart()
            toast.opacity = 1
        }
    }
    Timer {
        id: hideTimer
        onTriggered: toast.opacity = 0
    }
    Rectangle {
        id: toast
        objectName: "notice"
        property string text: root.message
        opacity: 0
        visible: opacity > 0
        Behavior on opacity { NumberAnimation { duration: 150 } }
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: App.router.inShell ? 104 : 24 // clear of the tab bar
        width: Math.min(parent.width - 48, noticeText.implicitWidth + 40)
        height: noticeText.implicitHeight + 24
        radius: 12
        color: root.tint.length > 0 ? root.tint : (root.isError ? Theme.error : "#1C2745")
        Label {
            id: noticeText
            anchors.centerIn: parent
            width: Math.min(implicitWidth, root.width - 88)
            text: root.message
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: "white"
            font.pixelSize: 14
        }
    }
}
