import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarnvale
import Tarnvale.App

// Account registration: six fields, the policy tick, and the auth state's progress and errors.
Page {
    id: root
    objectName: "registerScreen"
    title: "Create Account"
    background: Item {}

    RegisterViewModel {
        id: vm
    }

    header: Item {
        implicitHeight: 64
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 12
            anchors.rightMargin: 24
            spacing: 8
            ToolButton {
                objectName: "registerBack"
                implicitWidth: 44
                implicitHeight: 44
                contentItem: Icon {
                    name: "arrow_back"
                    color: Theme.foreground
                }
                onClicked: App.router.go("/auth/login")
            }
            Label {
                Layout.fillWidth: true
                text: root.title
                textFormat: Text.PlainText
                font.pixelSize: 20
                font.weight: Font.DemiBold
                color: Theme.foreground
            }
        }
    }

    Flickable {
        id: flick
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight + 48)
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(440, flick.width - 48)
            x: (flick.width - width) / 2
            y: Math.max(16, (flick.contentHeight - implicitHeight) / 2)
            spacing: 0

            AppCard {
                Layout.fillWidth: true
                implicitHeight: form.implicitHeight + 48

                ColumnLayout {
                    id: form
                    anchors.fill: parent
                    anchors.margins: 24
                    spacing: 16

                    AppTextField {
                        id: displayNameField
                        objectName: "registerDisplayName"
                        Layout.fillWidth: true
                        label: "Display Name"
                        leadingIcon: "person"
                        errorText: vm.displayNameError
                        field.focus: true
                        onTextChanged: vm.displayName = text
                        onAccepted: usernameField.field.forceActiveFocus()
                    }
                    AppTextField {
                        id: usernameField
                        objectName: "registerUsername"
                        Layout.fillWidth: true
                        label: "Username (optional)"
                        leadingIcon: "alternate_email"
                        helperText: "Leave blank to auto-generate from email"
                        errorText: vm.usernameError
                        field.inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                        onTextChanged: vm.username = text
                        onAccepted: referralField.field.forceActiveFocus()
                    }
                    AppTextField {
                        id: referralField
                        objectName: "registerReferral"
                        Layout.fillWidth: true
                        label: "Referral code (optional)"
                        leadingIcon: "redeem"
                        helperText: "Use a referral code for 20% off one month"
                        errorText: vm.referralCodeError
                        field.inputMethodHints: Qt.ImhPreferUppercase | Qt.ImhNoPredictiveText
                        onTextChanged: vm.referralCode = text
                        onAccepted: emailField.field.forceActiveFocus()
                    }
                    AppTextField {
                        id: emailField
                        objectName: "registerEmail"
                        Layout.fillWidth: true
                        label: "Email"
                        leadingIcon: "mail"
                        errorText: vm.emailError
                        field.inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                        onTextChanged: vm.email = text
                        onAccepted: passwordField.field.forceActiveFocus()
                    }
                    AppTextField {
                        id: passwordField
                        objectName: "registerPassword"
                        Layout.fillWidth: true
                        label: "Password"
                        leadingIcon: "lock"
                        obscured: vm.obscurePassword
                        errorText: vm.passwordError
                        onTextChanged: vm.password = text
                        onAccepted: confirmField.field.forceActiveFocus()
                        trailing: ToolButton {
                            objectName: "registerPasswordToggle"
                            implicitWidth: 40
                            implicitHeight: 40
                            focusPolicy: Qt.NoFocus
                            contentItem: Icon {
                                name: vm.passwordToggleIcon
                                size: 20
                                color: Theme.muted
                            }
                            onClicked: vm.togglePasswordVisibility()
                        }
                    }
                    AppTextField {
                        id: confirmField
                        objectName: "registerConfirm"
                        Layout.fillWidth: true
                        label: "Confirm Password"
                        leadingIcon: "lock_reset"
                        obscured: vm.obscureConfirm
                        errorText: vm.confirmPasswordError
                        onTextChanged: vm.confirmPassword = text
                        onAccepted: vm.submit()
                        trailing: ToolButton {
                            objectName: "registerConfirmToggle"
                            implicitWidth: 40
                            implicitHeight: 40
                            focusPolicy: Qt.NoFocus
                            contentItem: Icon {
                                name: vm.confirmToggleIcon
                                size: 20
                                color: Theme.muted
                            }
                            onClicked: vm.toggleConfirmVisibility()
                        }
                    }

                    // The policy tick: the check box leads, the title carries the link.
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 4
                        CheckBox {
                            id: policyCheck
                            objectName: "registerPolicyCheck"
                            Layout.alignment: Qt.AlignTop
                            Layout.leftMargin: -8
                            Layout.topMargin: -6
                            enabled: !vm.loading
                            onCheckedChanged: vm.acceptedPolicy = checked
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Flow {
                                Layout.fillWidth: true
                                Label {
                                    height: policyLink.height
                                    verticalAlignment: Text.AlignVCenter
                                    text: "I accept the "
                                    color: Theme.foreground
                                    font.pixelSize: 14
                                    TapHandler {
                                        enabled: policyCheck.enabled
                                        onTapped: policyCheck.toggle()
                                    }
                                }
                                TextLinkButton {
                                    id: policyLink
                                    objectName: "registerPolicyLink"
                                    leftPadding: 0
                                    text: "VPN Service Policy"
                                    onClicked: App.router.push("/auth/policy")
                                }
                            }
                            Label {
                                Layout.fillWidth: true
                                text: "Required for account creation, billing enforcement, abuse controls, and lawful VPN use."
                                color: Theme.muted
                                font.pixelSize: 12
                                wrapMode: Text.Wrap
                                TapHandler {
                                    enabled: policyCheck.enabled
                                    onTapped: policyCheck.toggle()
                                }
                            }
                        }
                    }

                    AuthErrorBanner {
                        Layout.fillWidth: true
                        message: vm.errorMessage
                    }

                    PrimaryButton {
                        objectName: "registerSubmit"
                        Layout.fillWidth: true
                        text: vm.submitText
                        busyText: vm.submitText
                        busy: vm.loading
                        onClicked: vm.submit()
                    }
                }
            }

            RowLayout {
                Layout.topMargin: 20
                Layout.alignment: Qt.AlignHCenter
                spacing: 2
                Label {
                    text: "Already have an account?"
                    color: Theme.muted
                    font.pixelSize: 14
                }
                TextLinkButton {
                    objectName: "registerSignInLink"
                    text: "Sign In"
                    onClicked: App.router.go("/auth/login")
                }
            }
        }
    }
}
