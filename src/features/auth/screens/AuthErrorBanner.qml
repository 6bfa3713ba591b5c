import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnvale

// The inline error of a sign-in form: shown while `message` is not empty.
Rectangle {
    id: root
    objectName: "authErrorBanner"
    property string message

    visible: message.length > 0
    implicitHeight: row.implicitHeight + 24
    radius: 12
    color: Theme.errorContainer
    border.width: 1
    border.color: Qt.rgba(1.0, 0.37, 0.48, 0.35)

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 12
        spacing: 10
        Icon {
            Layout.alignment: Qt.AlignTop
            name: "error"
            size: 20
            color: Theme.error
        }
        Label {
            Layout.fillWidth: true
            text: root.message
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.foreground
            font.pixelSize: 14
        }
    }
}
