import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnvale

// The account's referral code with its rewards, and copying the code. Set `active` while the
// page that shows it is on screen: each visit fetches the summary anew.
AppCard {
    id: root
    objectName: "referralCard"
    property alias active: vm.active
    implicitHeight: Math.max(72, body.implicitHeight + 32)

    ReferralCardViewModel {
        id: vm
        objectName: "referralVm"
    }

    BusyIndicator {
        objectName: "referralLoading"
        anchors.centerIn: parent
        implicitWidth: 32
        implicitHeight: 32
        running: vm.status === "loading"
        visible: running
    }

    ColumnLayout {
        id: body
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 16
        spacing: 8

        Label {
            objectName: "referralError"
            Layout.fillWidth: true
            visible: vm.status === "error"
            text: vm.errorText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.error
        }

        ColumnLayout {
            Layout.fillWidth: true
            visible: vm.status === "loaded"
            spacing: 8
            Label {
                text: "Referrals"
                color: Theme.muted
                font.pixelSize: 13
                font.weight: Font.DemiBold
            }
            TextEdit {
                objectName: "referralCode"
                Layout.fillWidth: true
                text: vm.code
                readOnly: true
                selectByMouse: true
                color: Theme.foreground
                selectionColor: Theme.primary
                font.family: Theme.fontFamily
                font.pixelSize: 24
                font.weight: Font.Bold
                font.letterSpacing: 1
            }
            Label {
                objectName: "referralLine"
                Layout.fillWidth: true
                text: vm.rewardLine
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.muted
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                Button {
                    objectName: "copyReferral"
                    flat: true
                    font.capitalization: Font.MixedCase
                    contentItem: RowLayout {
                        spacing: 6
                        Icon { name: "content_copy"; size: 18; color: Theme.secondary }
                        Label { text: "Copy"; color: Theme.secondary; font.weight: Font.DemiBold }
                    }
                    onClicked: vm.copyCode()
                }
                StatusBadge {
                    objectName: "referralSignups"
                    label: vm.signupsText
                }
                StatusBadge {
                    objectName: "referralPending"
                    label: vm.pendingText
                    tint: "#E0B354"
                }
                Item { Layout.fillWidth: true }
            }
        }
    }
}
