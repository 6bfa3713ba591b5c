import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnvale

// The first-run tutorial: a full-screen dialog of four swipeable pages. "Skip" and
// "Get Started" are the only ways out; both record that it has been seen.
Popup {
    id: root
    objectName: "onboardingTutorial"
    parent: Overlay.overlay
    x: 0
    y: 0
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    modal: true
    focus: true
    closePolicy: Popup.NoAutoClose
    padding: 0

    OnboardingViewModel {
        id: vm
        onFinished: root.close()
    }

    // The forward button slides to the page the view model moved to.
    Connections {
        target: vm
        function onCurrentIndexChanged() {
            if (swipe.currentIndex === vm.currentIndex && !slide.running)
                return
            const view = swipe.contentItem
            slide.from = view.contentX
            slide.to = view.originX + vm.currentIndex * (swipe.width + swipe.spacing)
            slide.restart()
        }
    }
    NumberAnimation {
        id: slide
        target: swipe.contentItem
        property: "contentX"
        duration: 220
        easing.type: Easing.OutCubic
        onFinished: swipe.currentIndex = vm.currentIndex
    }

    enter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 200; easing.type: Easing.OutCubic }
    }
    exit: Transition {
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 160; easing.type: Easing.InCubic }
    }

    background: Rectangle {
        gradient: Gradient {
            GradientStop { position: 0.0; color: "#0C1B3D" }
            GradientStop { position: 0.6; color: Theme.background }
            GradientStop { position: 1.0; color: Theme.background }
        }
    }

    // Named like the popup so that a search for visual items finds the tutorial too.
    contentItem: ColumnLayout {
        objectName: "onboardingTutorial"
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 16
            Item { Layout.fillWidth: true }
            TextLinkButton {
                objectName: "onboardingSkip"
                text: "Skip"
                iconName: "close"
                color: Theme.muted
                onClicked: vm.skip()
            }
        }

        SwipeView {
            id: swipe
            objectName: "onboardingPages"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            // Swipes move the view model; its own moves run through `slide` above.
            onCurrentIndexChanged: {
                if (!slide.running)
                    vm.currentIndex = currentIndex
            }
            contentItem: ListView {
                model: swipe.contentModel
                interactive: swipe.interactive
                currentIndex: swipe.currentIndex
                focus: swipe.focus
                spacing: swipe.spacing
                orientation: ListView.Horizontal
                snapMode: ListView.SnapOneItem
                boundsBehavior: Flickable.StopAtBounds
                highlightRangeMode: ListView.StrictlyEnforceRange
                preferredHighlightBegin: 0
                preferredHighlightEnd: 0
                highlightMoveDuration: 0
                maximumFlickVelocity: 4 * width
            }

            Repeater {
                model: vm.pages
                delegate: Item {
                    id: page
                    required property var modelData

                    ColumnLayout {
                        anchors.centerIn: parent
                        width: Math.min(440, page.width - 48)
                        spacing: 0

                        Item {
                            Layout.alignment: Qt.AlignHCenter
                            implicitWidth: 168
                            implicitHeight: 168
                            Rectangle {
                                anchors.fill: parent
                                radius: width / 2
                                color: Qt.rgba(0.18, 0.42, 1.0, 0.10)
                                border.width: 1
                                border.color: Qt.rgba(0.35, 0.66, 1.0, 0.16)
                            }
                            Rectangle {
                                anchors.centerIn: parent
                                width: 116
                                height: 116
                                radius: 58
                                gradient: Gradient {
                                    GradientStop { position: 0.0; color: Theme.secondary }
                                    GradientStop { position: 1.0; color: Theme.primary }
                                }
                                Icon {
                                    anchors.centerIn: parent
                                    name: page.modelData.icon
                                    size: 56
                                    color: "white"
                                }
                            }
                        }
                        Label {
                            Layout.topMargin: 36
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignHCenter
                            text: page.modelData.title
                            textFormat: Text.PlainText
                            font.pixelSize: 26
                            font.weight: Font.Bold
                            color: Theme.foreground
                            wrapMode: Text.Wrap
                        }
                        Label {
                            Layout.topMargin: 12
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignHCenter
                            text: page.modelData.body
                            textFormat: Text.PlainText
                            font.pixelSize: 16
                            lineHeight: 1.35
                            color: Theme.muted
                            wrapMode: Text.Wrap
                        }
                    }
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.maximumWidth: 560
            Layout.alignment: Qt.AlignHCenter
            Layout.margins: 24
            Layout.bottomMargin: 32

            Row {
                spacing: 6
                Repeater {
                    model: vm.count
                    delegate: Rectangle {
                        required property int index
                        readonly property bool current: index === vm.currentIndex
                        width: current ? 22 : 8
                        height: 8
                        radius: 4
                        color: current ? Theme.primary : Qt.rgba(0.58, 0.64, 0.80, 0.42)
                        Behavior on width { NumberAnimation { duration: 180 } }
                        Behavior on color { ColorAnimation { duration: 180 } }
                    }
                }
            }
            Item { Layout.fillWidth: true }
            PrimaryButton {
                objectName: "onboardingNext"
                implicitWidth: Math.max(150, implicitContentWidth + leftPadding + rightPadding)
                text: vm.forwardText
                iconName: vm.forwardIcon
                onClicked: vm.forward()
            }
        }
    }
}
