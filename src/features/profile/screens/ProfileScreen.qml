import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnvale
import Tarnvale.App

// "Profile": who is signed in, the referral code, the account, settings and links, sign-out.
Page {
    id: root
    objectName: "profileScreen"
    property string routeId
    title: "Profile"
    background: Item {}

    ProfileViewModel {
        id: vm
        objectName: "profileVm"
    }

    // One line of a card: an icon, a label (with an optional subtitle) and what sits at the right.
    component CardRow: Item {
        id: row
        property string iconName
        property string label
        property string subtitle
        property alias trailing: trailingSlot.data
        property bool tappable: true
        signal tapped()
        Layout.fillWidth: true
        implicitHeight: Math.max(56, texts.implicitHeight + 20)
        Rectangle {
            anchors.fill: parent
            radius: 10
            color: "white"
            opacity: tap.pressed ? 0.08 : (hover.hovered ? 0.04 : 0)
        }
        HoverHandler { id: hover; enabled: row.tappable; cursorShape: Qt.PointingHandCursor }
        TapHandler { id: tap; enabled: row.tappable; onTapped: row.tapped() }
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 12
            anchors.rightMargin: 12
            spacing: 14
            Icon { name: row.iconName; size: 22; color: Theme.secondary }
            ColumnLayout {
                id: texts
                Layout.fillWidth: true
                spacing: 2
                Label {
                    Layout.fillWidth: true
                    text: row.label
                    textFormat: Text.PlainText
                    color: Theme.foreground
                    font.weight: Font.DemiBold
                    elide: Text.ElideRight
                }
                Label {
                    Layout.fillWidth: true
                    visible: row.subtitle.length > 0
                    text: row.subtitle
                    textFormat: Text.PlainText
                    color: Theme.muted
                    font.pixelSize: 13
                    wrapMode: Text.Wrap
                }
            }
            Item {
                id: trailingSlot
                implicitWidth: childrenRect.width
                implicitHeight: childrenRect.height
            }
        }
    }

    // An account fact: icon, label, value.
    component FactRow: RowLayout {
        id: fact
        property string iconName
        property string label
        property string value
        property string valueName
        Layout.fillWidth: true
        Layout.preferredHeight: 44
        spacing: 14
        Icon { name: fact.iconName; size: 22; color: Theme.secondary }
        Label { textFormat: Text.PlainText; text: fact.label; color: Theme.muted; Layout.preferredWidth: 72 }
        Label {
            objectName: fact.valueName
            Layout.fillWidth: true
            text: fact.value
            textFormat: Text.PlainText
            color: Theme.foreground
            horizontalAlignment: Text.AlignRight
            elide: Text.ElideMiddle
        }
    }

    header: Item {
        implicitHeight: 84
        Label {
            anchors.bottom: parent.bottom
            anchors.left: parent.left
            anchors.leftMargin: 28
            text: root.title
            textFormat: Text.PlainText
            font.pixelSize: 26
            font.weight: Font.Bold
            color: Theme.foreground
        }
    }

    BusyIndicator {
        objectName: "profileLoading"
        anchors.centerIn: parent
        running: !vm.signedIn
        visible: running
    }

    Flickable {
        id: flick
        objectName: "profileList"
        anchors.fill: parent
        anchors.bottomMargin: 96
        visible: vm.signedIn
        contentWidth: width
        contentHeight: column.implicitHeight + 32
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(640, flick.width - 48)
            x: (flick.width - width) / 2
            y: 8
            spacing: 14

            // Who is signed in.
            ColumnLayout {
                Layout.fillWidth: true
                Layout.bottomMargin: 4
                spacing: 6
                Rectangle {
                    Layout.alignment: Qt.AlignHCenter
                    implicitWidth: 88
                    implicitHeight: 88
                    radius: 44
                    gradient: Gradient {
                        GradientStop { position: 0.0; color: Theme.primary }
                        GradientStop { position: 1.0; color: Theme.secondary }
                    }
                    Label {
                        objectName: "avatarInitials"
                        anchors.centerIn: parent
                        text: vm.initials
                        textFormat: Text.PlainText
                        color: "white"
                        font.pixelSize: 32
                        font.weight: Font.Bold
                    }
                }
                Label {
                    objectName: "profileName"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    elide: Text.ElideRight
                    Layout.topMargin: 6
                    text: vm.displayName
                    textFormat: Text.PlainText
                    color: Theme.foreground
                    font.pixelSize: 22
                    font.weight: Font.Bold
                }
                Label {
                    objectName: "profileHandle"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    visible: vm.handle.length > 0
                    text: vm.handle
                    textFormat: Text.PlainText
                    color: Theme.primary
                }
            }

            ReferralCard {
                Layout.fillWidth: true
                // Only while the profile is on screen: each visit fetches the summary again.
                active: root.visible && vm.signedIn
            }

            AppCard {
                objectName: "accountCard"
                Layout.fillWidth: true
                implicitHeight: accountColumn.implicitHeight + 24
                ColumnLayout {
                    id: accountColumn
                    anchors.fill: parent
                    anchors.margins: 12
                    anchors.leftMargin: 16
                    anchors.rightMargin: 16
                    spacing: 0
                    FactRow { iconName: "mail"; label: "Email"; value: vm.email; valueName: "emailValue" }
                    FactRow { iconName: "badge"; label: "Role"; value: vm.role; valueName: "roleValue" }
                    FactRow { iconName: "verified_user"; label: "Status"; value: vm.accountStatus; valueName: "statusValue" }
                }
            }

            AppCard {
                objectName: "settingsCard"
                Layout.fillWidth: true
                implicitHeight: settingsColumn.implicitHeight + 16
                ColumnLayout {
                    id: settingsColumn
                    anchors.fill: parent
                    anchors.margins: 8
                    spacing: 0
                    CardRow {
                        objectName: "helperTrafficRow"
                        iconName: "receipt_long"
                        label: "Helper traffic logging"
                        subtitle: "Writes detailed Windows node-helper traffic logs. Changes apply the next time the helper starts."
                        tappable: false
                        trailing: Switch {
                            objectName: "helperTrafficSwitch"
                            checked: vm.helperTrafficLog
                            onToggled: {
                                vm.setHelperTrafficLog(checked)
                                // The switch shows the stored flag, also when storing failed.
                                checked = Qt.binding(() => vm.helperTrafficLog)
                            }
                        }
                    }
                    CardRow {
                        objectName: "billingRow"
                        iconName: "credit_card"
                        label: "Billing"
                        onTapped: App.router.push("/profile/billing")
                        trailing: Icon { name: "chevron_right"; color: Theme.muted }
                    }
                    CardRow {
                        objectName: "dnsRow"
                        iconName: "dns"
                        label: "Custom DNS"
                        subtitle: "Hostname overrides applied while connected"
                        onTapped: App.router.push("/profile/dns")
                        trailing: Icon { name: "chevron_right"; color: Theme.muted }
                    }
                    CardRow {
                        objectName: "changePasswordRow"
                        iconName: "lock"
                        label: "Change Password"
                        onTapped: passwordDialog.open()
                        trailing: Icon { name: "chevron_right"; color: Theme.muted }
                    }
                }
            }

            Button {
                id: signOutButton
                objectName: "signOutButton"
                Layout.fillWidth: true
                Layout.topMargin: 4
                implicitHeight: 52
                font.capitalization: Font.MixedCase
                contentItem: RowLayout {
                    spacing: 8
                    Item { Layout.fillWidth: true }
                    Icon { name: "logout"; size: 20; color: Theme.error }
                    Label { text: "Sign Out"; color: Theme.error; font.weight: Font.DemiBold }
                    Item { Layout.fillWidth: true }
                }
                background: Rectangle {
                    radius: Theme.inputRadius
                    color: signOutButton.down ? Theme.errorContainer : "transparent"
                    border.width: 1
                    border.color: Theme.error
                }
                onClicked: signOutDialog.open()
            }
        }
    }

    // The dialogs' texts are set only while open: wrapping a text in a page that has no size
    // yet makes the dialog's height loop.
    Dialog {
        id: passwordDialog
        objectName: "changePasswordDialog"
        anchors.centerIn: parent
        width: Math.min(420, root.width - 48)
        modal: true
        title: "Change Password"
        Label {
            width: parent.width
            wrapMode: Text.Wrap
            text: passwordDialog.visible ? "Password change via the app will be available in a future update." : ""
            textFormat: Text.PlainText
            color: Theme.foreground
        }
        footer: DialogButtonBox {
            Button {
                objectName: "changePasswordOk"
                text: "OK"
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
    }

    Dialog {
        id: signOutDialog
        objectName: "signOutDialog"
        anchors.centerIn: parent
        width: Math.min(420, root.width - 48)
        modal: true
        title: "Sign Out"
        Label {
            width: parent.width
            wrapMode: Text.Wrap
            text: signOutDialog.visible ? "Are you sure you want to sign out?" : ""
            textFormat: Text.PlainText
            color: Theme.foreground
        }
        footer: DialogButtonBox {
            Button {
                objectName: "signOutCancel"
                text: "Cancel"
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "signOutConfirm"
                flat: true
                contentItem: Label { text: "Sign Out"; color: Theme.error; font.weight: Font.DemiBold; horizontalAlignment: Text.AlignHCenter }
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onAccepted: vm.signOut()
    }
}
