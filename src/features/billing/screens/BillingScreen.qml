import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarnvale
import Tarnvale.App

// "Billing": the subscription as the backend reports it, the plans, auto-renew, data use and
// the coupon. Payment happens elsewhere; every action is a request and a reload.
Page {
    id: root
    objectName: "billingScreen"
    property string routeId
    title: "Billing"
    background: Item {}

    BillingViewModel {
        id: vm
        objectName: "billingVm"
    }

    // A small filled button in a tint of the accent.
    component TonalButton: Button {
        id: tonal
        property color tint: Theme.secondary
        property bool filled: false
        implicitHeight: 38
        topInset: 0
        bottomInset: 0
        font.capitalization: Font.MixedCase
        contentItem: Label {
            text: tonal.text
            textFormat: Text.PlainText
            color: tonal.filled ? "white" : tonal.tint
            font.weight: Font.DemiBold
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            leftPadding: 6
            rightPadding: 6
        }
        background: Rectangle {
            radius: height / 2
            opacity: tonal.enabled ? 1 : 0.45
            color: tonal.filled ? Theme.primary : Qt.rgba(tonal.tint.r, tonal.tint.g, tonal.tint.b, tonal.down ? 0.30 : 0.18)
            border.width: tonal.filled ? 0 : 1
            border.color: Qt.rgba(tonal.tint.r, tonal.tint.g, tonal.tint.b, 0.45)
        }
    }

    component CardTitle: Label {
        color: Theme.muted
        font.pixelSize: 13
        font.weight: Font.DemiBold
    }

    header: Item {
        implicitHeight: 84
        RowLayout {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.leftMargin: 16
            anchors.rightMargin: 24
            ToolButton {
                objectName: "backButton"
                contentItem: Icon { name: "arrow_back"; color: Theme.foreground }
                onClicked: App.router.pop()
            }
            Label {
                Layout.fillWidth: true
                text: root.title
                textFormat: Text.PlainText
                font.pixelSize: 26
                font.weight: Font.Bold
                color: Theme.foreground
            }
        }
    }

    BusyIndicator {
        objectName: "billingLoading"
        anchors.centerIn: parent
        running: vm.status === "loading"
        visible: running
    }

    Label {
        objectName: "billingError"
        anchors.centerIn: parent
        width: Math.min(520, parent.width - 48)
        visible: vm.status === "error"
        text: vm.errorText
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        color: Theme.foreground
    }

    Flickable {
        id: flick
        objectName: "billingList"
        anchors.fill: parent
        anchors.bottomMargin: 96
        visible: vm.status === "loaded"
        contentWidth: width
        contentHeight: column.implicitHeight + 32
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(720, flick.width - 48)
            x: (flick.width - width) / 2
            y: 8
            spacing: 12

            // 1. The subscription.
            AppCard {
                objectName: "subscriptionCard"
                Layout.fillWidth: true
                implicitHeight: subscription.implicitHeight + 32
                ColumnLayout {
                    id: subscription
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.margins: 16
                    spacing: 4
                    RowLayout {
                        Layout.fillWidth: true
                        Label {
                            objectName: "planName"
                            Layout.fillWidth: true
                            text: vm.planName
                            textFormat: Text.PlainText
                            color: Theme.foreground
                            font.pixelSize: 26
                            font.weight: Font.Bold
                            elide: Text.ElideRight
                        }
                        Label {
                            objectName: "priceLine"
                            text: vm.priceLine
                            textFormat: Text.PlainText
                            color: Theme.foreground
                            font.pixelSize: 20
                            font.weight: Font.DemiBold
                        }
                    }
                    Label { objectName: "statusLine"; textFormat: Text.PlainText; text: vm.statusLine; color: Theme.muted }
                    Label { objectName: "renewsLine"; textFormat: Text.PlainText; text: vm.renewsLine; color: Theme.muted }
                    Label { objectName: "autoRenewLine"; textFormat: Text.PlainText; text: vm.autoRenewLine; color: Theme.muted }
                    Label {
                        objectName: "upgradeLine"
                        Layout.fillWidth: true
                        visible: text.length > 0
                        text: vm.upgradeLine
                        textFormat: Text.PlainText
                        color: "#5AA8FF"
                        wrapMode: Text.Wrap
                    }
                    Label {
                        objectName: "downgradeLine"
                        Layout.fillWidth: true
                        visible: text.length > 0
                        text: vm.downgradeLine
                        textFormat: Text.PlainText
                        color: "#5AA8FF"
                        wrapMode: Text.Wrap
                    }
                    Label {
                        objectName: "warningLine"
                        Layout.fillWidth: true
                        Layout.topMargin: 4
                        visible: text.length > 0
                        text: vm.warningLine
                        textFormat: Text.PlainText
                        color: Theme.error
                        wrapMode: Text.Wrap
                    }
                }
            }

            // 2. The plans.
            AppCard {
                objectName: "plansCard"
                Layout.fillWidth: true
                implicitHeight: plansColumn.implicitHeight + 32
                ColumnLayout {
                    id: plansColumn
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.margins: 16
                    spacing: 6
                    CardTitle { text: "Plans" }
                    BusyIndicator {
                        objectName: "plansLoading"
                        Layout.alignment: Qt.AlignHCenter
                        implicitWidth: 32
                        implicitHeight: 32
                        running: vm.plansStatus === "loading"
                        visible: running
                    }
                    Label {
                        objectName: "plansError"
                        Layout.fillWidth: true
                        visible: vm.plansStatus === "error"
                        text: vm.plansError
                        textFormat: Text.PlainText
                        color: Theme.error
                        wrapMode: Text.Wrap
                    }
                    Repeater {
                        model: vm.plansStatus === "loaded" ? vm.plans : []
                        RowLayout {
                            id: planRow
                            required property var modelData
                            objectName: "plan_" + modelData.id
                            Layout.fillWidth: true
                            Layout.preferredHeight: 56
                            spacing: 12
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2
                                Label {
                                    Layout.fillWidth: true
                                    text: planRow.modelData.name
                                    textFormat: Text.PlainText
                                    color: Theme.foreground
                                    font.weight: Font.DemiBold
                                    elide: Text.ElideRight
                                }
                                Label {
                                    objectName: "planSubtitle"
                                    Layout.fillWidth: true
                                    text: planRow.modelData.subtitle
                                    textFormat: Text.PlainText
                                    color: Theme.muted
                                    elide: Text.ElideRight
                                }
                            }
                            StatusBadge {
                                objectName: "currentChip"
                                visible: planRow.modelData.current
                                label: "Current"
                            }
                            TonalButton {
                                objectName: "planButton"
                                visible: !planRow.modelData.current
                                text: planRow.modelData.buttonLabel
                                enabled: !vm.actionRunning
                                onClicked: planDialog.openFor(planRow.modelData)
                            }
                        }
                    }
                }
            }

            // 3. Auto-renew.
            AppCard {
                objectName: "autoRenewCard"
                Layout.fillWidth: true
                implicitHeight: Math.max(76, autoRenewRow.implicitHeight + 32)
                RowLayout {
                    id: autoRenewRow
                    anchors.fill: parent
                    anchors.margins: 16
                    spacing: 12
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4
                        CardTitle { text: "Auto-renew" }
                        Label {
                            objectName: "autoRenewDetail"
                            Layout.fillWidth: true
                            text: vm.autoRenewDetail
                            textFormat: Text.PlainText
                            color: vm.autoRenewOn ? Theme.foreground : Theme.error
                            wrapMode: Text.Wrap
                        }
                    }
                    TonalButton {
                        objectName: "cancelAutoRenew"
                        visible: vm.autoRenewOn
                        text: "Cancel"
                        tint: Theme.foreground
                        enabled: !vm.actionRunning
                        background: Rectangle {
                            radius: height / 2
                            color: "transparent"
                            opacity: parent.enabled ? 1 : 0.45
                            border.width: 1
                            border.color: Theme.outline
                        }
                        onClicked: cancelDialog.open()
                    }
                    TonalButton {
                        objectName: "enableAutoRenew"
                        visible: !vm.autoRenewOn
                        text: "Enable"
                        filled: true
                        enabled: !vm.actionRunning
                        onClicked: enableDialog.open()
                    }
                }
            }

            // 4. Data use this period.
            AppCard {
                objectName: "dataCard"
                Layout.fillWidth: true
                implicitHeight: dataColumn.implicitHeight + 32
                ColumnLayout {
                    id: dataColumn
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.margins: 16
                    spacing: 8
                    CardTitle { text: "Monthly Data" }
                    ProgressBar {
                        objectName: "usageBar"
                        Layout.fillWidth: true
                        from: 0
                        to: 1
                        value: vm.usageFraction
                        Material.accent: "#5AA8FF"
                    }
                    Label { objectName: "usageText"; textFormat: Text.PlainText; text: vm.usageText; color: Theme.foreground }
                }
            }

            // 5. The coupon.
            AppCard {
                objectName: "couponCard"
                Layout.fillWidth: true
                implicitHeight: couponRow.implicitHeight + 32
                RowLayout {
                    id: couponRow
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.margins: 16
                    spacing: 12
                    AppTextField {
                        id: couponField
                        objectName: "couponField"
                        Layout.fillWidth: true
                        label: vm.couponLabel
                        leadingIcon: "sell"
                        onAccepted: vm.applyCoupon(couponField.text)
                    }
                    TonalButton {
                        objectName: "applyCoupon"
                        Layout.alignment: Qt.AlignTop
                        Layout.topMargin: 9
                        text: "Apply"
                        filled: true
                        enabled: !vm.couponRunning
                        onClicked: vm.applyCoupon(couponField.text)
                    }
                }
            }
        }
    }

    // The dialogs' texts are set only while open: wrapping a text in a page that has no size
    // yet makes the dialog's height loop.
    Dialog {
        id: enableDialog
        objectName: "enableAutoRenewDialog"
        anchors.centerIn: parent
        width: Math.min(440, root.width - 48)
        modal: true
        title: "Enable Auto-renew"
        Label {
            width: parent.width
            wrapMode: Text.Wrap
            text: enableDialog.visible ? "Your subscription will automatically renew at the end of the current billing period." : ""
            textFormat: Text.PlainText
            color: Theme.foreground
        }
        footer: DialogButtonBox {
            Button { text: "Cancel"; flat: true; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button {
                objectName: "enableConfirm"
                text: "Enable"
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onAccepted: vm.enableAutoRenew()
    }

    Dialog {
        id: cancelDialog
        objectName: "cancelAutoRenewDialog"
        anchors.centerIn: parent
        width: Math.min(440, root.width - 48)
        modal: true
        title: "Cancel Auto-renew"
        Label {
            width: parent.width
            wrapMode: Text.Wrap
            text: cancelDialog.visible ? "Your plan remains active until the current billing period ends." : ""
            textFormat: Text.PlainText
            color: Theme.foreground
        }
        footer: DialogButtonBox {
            Button { objectName: "keepAutoRenew"; text: "Keep"; flat: true; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button {
                objectName: "cancelConfirm"
                flat: true
                contentItem: Label { text: "Cancel Auto-renew"; color: Theme.error; font.weight: Font.DemiBold; horizontalAlignment: Text.AlignHCenter }
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onAccepted: vm.cancelAutoRenew()
    }

    Dialog {
        id: planDialog
        objectName: "planChangeDialog"
        property string planId
        property bool upgrade: true
        function openFor(plan) {
            planId = plan.id
            upgrade = plan.upgrade
            open()
        }
        anchors.centerIn: parent
        width: Math.min(440, root.width - 48)
        modal: true
        title: upgrade ? "Upgrade Plan" : "Schedule Downgrade"
        Label {
            objectName: "planChangeText"
            width: parent.width
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: !planDialog.visible ? "" : planDialog.upgrade ? "This creates a pending upgrade request. Your plan changes after payment is processed."
                                     : "This keeps your current plan until the end of the billing period."
            color: Theme.foreground
        }
        footer: DialogButtonBox {
            Button { text: "Cancel"; flat: true; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button {
                objectName: "planChangeConfirm"
                text: planDialog.upgrade ? "Request Upgrade" : "Schedule"
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onAccepted: vm.changePlan(planId)
    }
}
