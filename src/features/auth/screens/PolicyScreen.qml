import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnvale
import Tarnvale.App

// The service policy, pushed over the registration form so going back keeps what was typed.
Page {
    id: root
    objectName: "policyScreen"
    title: policy.title
    background: Item {}

    PolicyViewModel {
        id: policy
    }

    header: Item {
        implicitHeight: 64
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 12
            anchors.rightMargin: 24
            spacing: 8
            ToolButton {
                objectName: "policyBack"
                implicitWidth: 44
                implicitHeight: 44
                contentItem: Icon {
                    name: "arrow_back"
                    color: Theme.foreground
                }
                onClicked: App.router.pop()
            }
            Label {
                Layout.fillWidth: true
                text: policy.title
                textFormat: Text.PlainText
                font.pixelSize: 20
                font.weight: Font.DemiBold
                color: Theme.foreground
                elide: Text.ElideRight
            }
        }
    }

    Flickable {
        id: flick
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 56
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(440, flick.width - 48)
            x: (flick.width - width) / 2
            y: 16
            spacing: 12

            Label {
                Layout.fillWidth: true
                text: policy.title
                textFormat: Text.PlainText
                font.pixelSize: 30
                font.weight: Font.Bold
                color: Theme.foreground
                wrapMode: Text.Wrap
            }
            Rectangle {
                Layout.bottomMargin: 8
                implicitWidth: versionRow.implicitWidth + 24
                implicitHeight: 30
                radius: 15
                color: Qt.rgba(0.18, 0.42, 1.0, 0.14)
                border.width: 1
                border.color: Qt.rgba(0.35, 0.66, 1.0, 0.24)
                RowLayout {
                    id: versionRow
                    anchors.centerIn: parent
                    spacing: 6
                    Icon {
                        name: "verified_user"
                        size: 16
                        color: Theme.secondary
                    }
                    Label {
                        text: policy.versionLine
                        textFormat: Text.PlainText
                        font.pixelSize: 13
                        font.weight: Font.Medium
                        color: Theme.secondary
                    }
                }
            }

            Repeater {
                model: policy.sections
                delegate: AppCard {
                    id: section
                    required property var modelData
                    required property int index
                    Layout.fillWidth: true
                    implicitHeight: sectionColumn.implicitHeight + 40

                    RowLayout {
                        anchors.fill: parent
                        anchors.margins: 20
                        spacing: 14
                        Rectangle {
                            Layout.alignment: Qt.AlignTop
                            implicitWidth: 28
                            implicitHeight: 28
                            radius: 14
                            color: Qt.rgba(0.18, 0.42, 1.0, 0.22)
                            Label {
                                anchors.centerIn: parent
                                text: section.index + 1
                                textFormat: Text.PlainText
                                font.pixelSize: 13
                                font.weight: Font.Bold
                                color: Theme.secondary
                            }
                        }
                        ColumnLayout {
                            id: sectionColumn
                            Layout.fillWidth: true
                            Layout.alignment: Qt.AlignTop
                            spacing: 6
                            Label {
                                Layout.fillWidth: true
                                text: section.modelData.title
                                textFormat: Text.PlainText
                                font.pixelSize: 16
                                font.weight: Font.Bold
                                color: Theme.foreground
                                wrapMode: Text.Wrap
                            }
                            Label {
                                Layout.fillWidth: true
                                text: section.modelData.body
                                textFormat: Text.PlainText
                                font.pixelSize: 14
                                lineHeight: 1.35
                                color: Theme.muted
                                wrapMode: Text.Wrap
                            }
                        }
                    }
                }
            }
        }
    }
}
