import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarnvale

// A labelled, translucent rounded input with an optional message under it.
ColumnLayout {
    id: root
    property alias text: field.text
    property alias field: field
    property string label
    property string errorText
    property string helperText
    property string placeholder
    property bool obscured: false
    property string leadingIcon
    property alias trailing: trailingSlot.data
    signal accepted()
    spacing: 4

    Rectangle {
        Layout.fillWidth: true
        implicitHeight: 56
        radius: Theme.inputRadius
        color: Theme.inputFill
        border.width: field.activeFocus ? 2 : 1
        border.color: root.errorText.length > 0 ? Theme.error : (field.activeFocus ? Theme.primary : Theme.inputBorder)

        // The whole box focuses the input, not just the line of text.
        TapHandler {
            onTapped: field.forceActiveFocus()
        }

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 14
            anchors.rightMargin: 6
            spacing: 10
            Icon {
                visible: root.leadingIcon.length > 0
                name: root.leadingIcon
                size: 20
                color: Theme.muted
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 0
                Label {
                    text: root.label
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: field.activeFocus ? Theme.secondary : Theme.muted
                }
                TextInput {
                    id: field
                    Layout.fillWidth: true
                    color: Theme.foreground
                    font.family: Theme.fontFamily
                    font.pixelSize: 16
                    selectByMouse: true
                    activeFocusOnTab: true
                    clip: true
                    echoMode: root.obscured ? TextInput.Password : TextInput.Normal
                    selectionColor: Theme.primary
                    onAccepted: root.accepted()
                    Label {
                        anchors.fill: parent
                        visible: field.text.length === 0 && root.placeholder.length > 0
                        text: root.placeholder
                        textFormat: Text.PlainText
                        color: Theme.muted
                        opacity: 0.6
                        font: field.font
                        elide: Text.ElideRight
                    }
                }
            }
            Item {
                id: trailingSlot
                implicitWidth: childrenRect.width
                implicitHeight: childrenRect.height
            }
        }
    }
    Label {
        visible: text.length > 0
        text: root.errorText.length > 0 ? root.errorText : root.helperText
        textFormat: Text.PlainText
        color: root.errorText.length > 0 ? Theme.error : Theme.muted
        font.pixelSize: 12
        Layout.leftMargin: 14
        Layout.fillWidth: true
        wrapMode: Text.Wrap
    }
}
