import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarnvale
import Tarnvale.App

// Sign in: email and password over the auth state's progress and errors. The first-run
// tutorial opens over it after its first frame.
Page {
    id: root
    objectName: "loginScreen"
    title: "Sign In"
    background: Item {}

    LoginViewModel {
        id: vm
        onOnboardingRequested: tutorial.open()
    }

    // After the first frame this page is in a window, ask once whether to show the tutorial.
    Connections {
        id: firstFrame
        target: root.Window.window
        function onFrameSwapped() {
            firstFrame.enabled = false
            vm.checkOnboarding()
        }
    }

    OnboardingTutorial {
        id: tutorial
    }

    Flickable {
        id: flick
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight + 64)
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(440, flick.width - 48)
            x: (flick.width - width) / 2
            y: Math.max(32, (flick.contentHeight - implicitHeight) / 2)
            spacing: 0

            // A lock in a glowing badge.
            Item {
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 112
                implicitHeight: 112
                Rectangle {
                    anchors.fill: parent
                    radius: width / 2
                    color: Qt.rgba(0.18, 0.42, 1.0, 0.12)
                    border.width: 1
                    border.color: Qt.rgba(0.35, 0.66, 1.0, 0.18)
                }
                Rectangle {
                    anchors.centerIn: parent
                    width: 80
                    height: 80
                    radius: 26
                    gradient: Gradient {
                        orientation: Gradient.Vertical
                        GradientStop { position: 0.0; color: Theme.secondary }
                        GradientStop { position: 1.0; color: Theme.primary }
                    }
                    Icon {
                        anchors.centerIn: parent
                        name: "lock"
                        size: 42
                        color: "white"
                    }
                }
            }
            Label {
                Layout.topMargin: 24
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: "Welcome back"
                font.pixelSize: 30
                font.weight: Font.Bold
                color: Theme.foreground
            }
            Label {
                Layout.topMargin: 6
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: "Sign in to your VPN account"
                font.pixelSize: 15
                color: Theme.muted
                wrapMode: Text.Wrap
            }

            AppCard {
                Layout.topMargin: 32
                Layout.fillWidth: true
                implicitHeight: form.implicitHeight + 48

                ColumnLayout {
                    id: form
                    anchors.fill: parent
                    anchors.margins: 24
                    spacing: 16

                    AppTextField {
                        id: emailField
                        objectName: "loginEmail"
                        Layout.fillWidth: true
                        label: "Email"
                        leadingIcon: "mail"
                        errorText: vm.emailError
                        field.inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                        field.focus: true
                        onTextChanged: vm.email = text
                        onAccepted: passwordField.field.forceActiveFocus()
                    }
                    AppTextField {
                        id: passwordField
                        objectName: "loginPassword"
                        Layout.fillWidth: true
                        label: "Password"
                        leadingIcon: "lock"
                        obscured: vm.obscurePassword
                        errorText: vm.passwordError
                        onTextChanged: vm.password = text
                        onAccepted: vm.submit()
                        trailing: ToolButton {
                            objectName: "loginPasswordToggle"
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

                    AuthErrorBanner {
                        Layout.fillWidth: true
                        message: vm.errorMessage
                    }

                    PrimaryButton {
                        objectName: "loginSubmit"
                        Layout.fillWidth: true
                        Layout.topMargin: 4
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
                    text: "Don't have an account?"
                    color: Theme.muted
                    font.pixelSize: 14
                }
                TextLinkButton {
                    objectName: "loginRegisterLink"
                    text: "Register"
                    onClicked: App.router.go("/auth/register")
                }
            }
        }
    }
}
