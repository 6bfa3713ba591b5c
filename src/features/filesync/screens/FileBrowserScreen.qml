import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnvale
import Tarnvale.App

// The files a schedule's target folder holds on its host, as a tree; thumbnails for images,
// and downloads of the selection into the documents folder.
Page {
    id: root
    objectName: "fileBrowserScreen"
    property string routeId
    title: vm.title
    background: Item {}

    FileBrowserViewModel {
        id: vm
        objectName: "browserVm"
        scheduleId: root.routeId
    }

    header: ColumnLayout {
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Layout.preferredHeight: 64
            Layout.leftMargin: 12
            Layout.rightMargin: 24
            spacing: 8
            ToolButton {
                implicitWidth: 44
                implicitHeight: 44
                contentItem: Icon { name: "arrow_back"; color: Theme.foreground }
                onClicked: App.router.pop()
            }
            Label {
                Layout.fillWidth: true
                text: root.title
                textFormat: Text.PlainText
                font.pixelSize: 20
                font.weight: Font.DemiBold
                color: Theme.foreground
                elide: Text.ElideRight
            }
            Icon {
                objectName: "lanIndicator"
                visible: vm.lan
                name: "wifi"
                color: "#34C759"
                ToolTip.text: "Local network"
                ToolTip.visible: lanHover.hovered
                HoverHandler { id: lanHover }
            }
            Button {
                objectName: "downloadButton"
                visible: vm.selectedCount > 0
                enabled: !vm.downloading
                flat: true
                font.capitalization: Font.MixedCase
                contentItem: RowLayout {
                    spacing: 6
                    BusyIndicator { visible: vm.downloading; running: visible; implicitWidth: 20; implicitHeight: 20 }
                    Icon { visible: !vm.downloading; name: "download"; size: 20; color: Theme.secondary }
                    Label {
                        text: vm.downloading ? "Downloading…" : "Download (" + vm.selectedCount + ")"
                        textFormat: Text.PlainText
                        color: Theme.secondary
                        font.weight: Font.DemiBold
                    }
                }
                onClicked: vm.downloadSelected()
            }
        }
        ListView {
            objectName: "breadcrumb"
            visible: vm.pathSegments.length > 0
            Layout.fillWidth: true
            Layout.preferredHeight: 36
            Layout.leftMargin: 24
            orientation: ListView.Horizontal
            model: ["Root"].concat(vm.pathSegments)
            spacing: 2
            delegate: RowLayout {
                required property var modelData
                required property int index
                spacing: 2
                Icon { visible: index > 0; name: "chevron_right"; size: 16; color: Theme.muted }
                Label {
                    readonly property bool last: index === vm.pathSegments.length
                    text: modelData
                    textFormat: Text.PlainText
                    color: last ? Theme.primary : Theme.muted
                    font.weight: last ? Font.Bold : Font.Normal
                    TapHandler { enabled: !parent.last; onTapped: vm.goTo(index) }
                }
            }
        }
    }

    BusyIndicator {
        anchors.centerIn: parent
        running: vm.loading
        visible: running
    }

    ColumnLayout {
        objectName: "browserError"
        anchors.centerIn: parent
        width: Math.min(420, parent.width - 48)
        visible: !vm.loading && vm.error.length > 0
        spacing: 12
        Icon { Layout.alignment: Qt.AlignHCenter; name: "error_outline"; size: 48; color: Theme.error }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: vm.error
            textFormat: Text.PlainText
            color: Theme.muted
        }
        PrimaryButton {
            Layout.alignment: Qt.AlignHCenter
            text: "Retry"
            iconName: "refresh"
            onClicked: vm.reload()
        }
    }

    ColumnLayout {
        objectName: "browserEmpty"
        anchors.centerIn: parent
        visible: !vm.loading && vm.error.length === 0 && vm.empty
        spacing: 12
        Icon { Layout.alignment: Qt.AlignHCenter; name: "folder_open"; size: 64; color: Theme.muted }
        Label { text: "No files synced yet"; color: Theme.muted }
    }

    ListView {
        id: list
        objectName: "browserList"
        anchors.fill: parent
        anchors.bottomMargin: 96
        visible: !vm.loading && vm.error.length === 0 && !vm.empty
        clip: true
        spacing: 6
        model: vm.items
        boundsBehavior: Flickable.DragOverBounds
        ScrollBar.vertical: ScrollBar {}
        onDragEnded: if (contentY < -72) vm.reload()

        delegate: ItemDelegate {
            id: row
            required property var modelData
            // This row's thumbnail, asked for while the row exists and updated in place.
            property var thumbInfo: ({ thumb: modelData.thumb, thumbState: modelData.thumbState })
            objectName: "browserItem_" + modelData.name
            Component.onCompleted: if (modelData.kind === "image") vm.requestThumbnail(modelData.path)
            Component.onDestruction: if (vm) vm.releaseThumbnail(modelData.path)
            Connections {
                target: vm
                function onThumbnailChanged(path) {
                    if (path === row.modelData.path)
                        row.thumbInfo = vm.thumbnail(path)
                }
            }
            width: Math.min(760, list.width - 48)
            x: (list.width - width) / 2
            height: 64
            background: AppCard {
                color: row.modelData.selected ? Qt.rgba(0.18, 0.42, 1.0, 0.08) : Theme.card
            }
            onClicked: vm.open(modelData.path)
            onPressAndHold: vm.toggle(modelData.path)
            contentItem: RowLayout {
                spacing: 14
                Item {
                    implicitWidth: 44
                    implicitHeight: 44
                    Icon {
                        anchors.centerIn: parent
                        visible: row.modelData.selected
                        name: "check_circle"
                        size: 30
                        color: Theme.primary
                    }
                    Icon {
                        anchors.centerIn: parent
                        visible: !row.modelData.selected && row.modelData.kind !== "image"
                        name: row.modelData.kind === "dir" ? "folder"
                            : row.modelData.kind === "video" ? "movie"
                            : row.modelData.kind === "audio" ? "music_note"
                            : row.modelData.kind === "pdf" ? "picture_as_pdf"
                            : row.modelData.kind === "archive" ? "archive" : "insert_drive_file"
                        size: 30
                        color: row.modelData.kind === "dir" ? "#F5B342" : "#7C8DB5"
                    }
                    Item {
                        objectName: "thumbnail"
                        anchors.fill: parent
                        visible: !row.modelData.selected && row.modelData.kind === "image"
                        Rectangle {
                            id: frame
                            anchors.fill: parent
                            radius: 6
                            clip: true
                            color: "transparent"
                            Image {
                                id: thumb
                                anchors.fill: parent
                                source: row.thumbInfo.thumb
                                fillMode: Image.PreserveAspectCrop
                                asynchronous: true
                                sourceSize.width: 88
                                sourceSize.height: 88
                                visible: status === Image.Ready
                            }
                        }
                        BusyIndicator {
                            anchors.centerIn: parent
                            implicitWidth: 22
                            implicitHeight: 22
                            running: row.thumbInfo.thumbState === "loading"
                            visible: running
                        }
                        Icon {
                            anchors.centerIn: parent
                            visible: row.thumbInfo.thumbState === "failed" || thumb.status === Image.Error
                            name: "broken_image"
                            color: "#6B7280"
                            size: 28
                        }
                        Icon {
                            anchors.centerIn: parent
                            visible: row.thumbInfo.thumbState === "idle" || row.thumbInfo.thumbState === "skipped"
                            name: "image"
                            color: "#7C8DB5"
                            size: 28
                        }
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        Layout.fillWidth: true
                        text: row.modelData.name
                        textFormat: Text.PlainText
                        color: Theme.foreground
                        font.weight: Font.DemiBold
                        elide: Text.ElideMiddle
                    }
                    Label {
                        visible: !row.modelData.dir
                        text: row.modelData.subtitle
                        textFormat: Text.PlainText
                        color: Theme.muted
                        font.pixelSize: 12
                    }
                }
                Icon { visible: row.modelData.dir; name: "chevron_right"; color: Theme.muted }
            }
        }
    }
}
