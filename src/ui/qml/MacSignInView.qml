// Brivel.Ui first and last: our Palette, Row and Switch win over Qt's (see BrivelButton).
import Brivel.Ui
import QtQuick
import QtQuick.Layouts
import Brivel.Ui

// What the main window shows while this computer is not signed in: a welcome column beside the
// sign-in column, with a QR code for a signed-in phone and the e-mail code flow. Its model lives
// as long as the view, so the QR link stops being polled when the view goes away.
Item {
    id: root

    SignInModel {
        id: signIn
        objectName: "signInModel"
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        // Welcome column.
        Rectangle {
            objectName: "welcome"
            Layout.fillWidth: true
            Layout.fillHeight: true
            color: Palette.surface

            ColumnLayout {
                anchors.fill: parent
                anchors.margins: 40
                spacing: 20

                Item { Layout.fillHeight: true }
                DevicesArt {
                    Layout.maximumWidth: 320
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 10
                    Text {
                        Layout.fillWidth: true
                        text: "Your Mac, from your iPhone and iPad"
                        wrapMode: Text.Wrap
                        color: Palette.text
                        font.family: "Plus Jakarta Sans"
                        font.weight: Font.Bold
                        font.pixelSize: 28
                    }
                    Text {
                        Layout.fillWidth: true
                        text: "Sign in with the same account on both. Then control this Mac, watch it, or use your devices as extra displays, over a cable, Wi-Fi or the internet."
                        wrapMode: Text.Wrap
                        color: Palette.secondary
                        font.family: "Plus Jakarta Sans"
                        font.weight: Font.Normal
                        font.pixelSize: 15
                    }
                }
                Item { Layout.fillHeight: true }
            }
        }

        Rectangle {
            objectName: "rule"
            Layout.preferredWidth: 1
            Layout.fillHeight: true
            color: Palette.border
        }

        // Sign-in column: scrolls when the window is short, sits centred when its content is.
        Flickable {
            id: scroller
            objectName: "signInColumn"
            Layout.preferredWidth: 420
            Layout.fillHeight: true
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            contentWidth: width
            contentHeight: Math.max(height, form.implicitHeight + 72)

            ColumnLayout {
                id: form
                x: 36
                y: (scroller.contentHeight - implicitHeight) / 2
                width: scroller.width - 72
                spacing: 20

                Text {
                    text: "Sign in to Mirrova"
                    color: Palette.text
                    font.family: "Plus Jakarta Sans"
                    font.weight: Font.Bold
                    font.pixelSize: 18
                }

                Card {
                    padding: 18

                    RowLayout {
                        spacing: 16

                        Rectangle {
                            objectName: "qrSquare"
                            Layout.preferredWidth: 120
                            Layout.preferredHeight: 120
                            Layout.alignment: Qt.AlignVCenter
                            radius: 10
                            color: "white"

                            QrCode {
                                id: qr
                                objectName: "qrCode"
                                anchors.fill: parent
                                anchors.margins: 8
                                text: signIn.qrText
                                visible: valid
                            }
                            Symbol {
                                objectName: "qrRetry"
                                anchors.centerIn: parent
                                visible: !qr.visible && signIn.linkError !== ""
                                name: "arrow.clockwise"
                                pixelSize: 18
                                color: Palette.secondary
                            }
                            Spinner {
                                objectName: "qrSpinner"
                                anchors.centerIn: parent
                                visible: !qr.visible && signIn.linkError === ""
                            }
                        }

                        ColumnLayout {
                            Layout.fillWidth: true
                            Layout.alignment: Qt.AlignVCenter
                            spacing: 6
                            Text {
                                Layout.fillWidth: true
                                text: "Scan with your iPhone"
                                color: Palette.text
                                font.family: "Plus Jakarta Sans"
                                font.weight: Font.DemiBold
                                font.pixelSize: 15
                            }
                            Text {
                                objectName: "qrCaption"
                                Layout.fillWidth: true
                                text: signIn.qrCaption
                                wrapMode: Text.Wrap
                                color: Palette.secondary
                                font.family: "Plus Jakarta Sans"
                                font.weight: Font.Normal
                                font.pixelSize: 12
                            }
                        }
                    }
                }

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    RowDivider { Layout.alignment: Qt.AlignVCenter }
                    Text {
                        text: "or"
                        color: Palette.secondary
                        font.family: "Plus Jakarta Sans"
                        font.weight: Font.DemiBold
                        font.pixelSize: 12
                    }
                    RowDivider { Layout.alignment: Qt.AlignVCenter }
                }

                // One step at a time, made when it appears (its field then takes the focus).
                Loader {
                    Layout.fillWidth: true
                    sourceComponent: signIn.codeSent ? codeStep : emailStep
                }
            }
        }
    }

    Component {
        id: emailStep
        ColumnLayout {
            spacing: 14
            MacField {
                objectName: "emailField"
                label: "Email"
                prompt: "name@example.com"
                text: signIn.email
                onTextChanged: signIn.email = text
                onSubmit: signIn.send()
            }
            MacBanner {
                objectName: "errorBanner"
                visible: signIn.hasError
                text: signIn.error
                onClose: signIn.closeError()
            }
            BrivelButton {
                objectName: "sendButton"
                kind: "primary"
                text: signIn.sendTitle
                enabled: signIn.canSend
                onClicked: signIn.send()
            }
        }
    }

    Component {
        id: codeStep
        ColumnLayout {
            spacing: 14
            Text {
                objectName: "sentText"
                Layout.fillWidth: true
                text: signIn.sentText
                wrapMode: Text.Wrap
                color: Palette.secondary
                font.family: "Plus Jakarta Sans"
                font.weight: Font.Normal
                font.pixelSize: 15
            }
            MacField {
                objectName: "codeField"
                label: "Code"
                prompt: "123456"
                text: signIn.code
                onTextChanged: signIn.code = text
                onSubmit: signIn.verify()
            }
            MacBanner {
                objectName: "errorBanner"
                visible: signIn.hasError
                text: signIn.error
                onClose: signIn.closeError()
            }
            BrivelButton {
                objectName: "verifyButton"
                kind: "primary"
                text: signIn.verifyTitle
                enabled: signIn.canVerify
                onClicked: signIn.verify()
            }
            BrivelButton {
                objectName: "differentEmailButton"
                kind: "quiet"
                text: "Use a different email"
                onClicked: signIn.useDifferentEmail()
            }
        }
    }

    // A small indeterminate spinner: twelve ticks fading round, turning once a second.
    component Spinner: Item {
        id: spinner
        implicitWidth: 20
        implicitHeight: 20
        Repeater {
            model: 12
            Rectangle {
                required property int index
                x: (spinner.width - width) / 2
                width: 2
                height: spinner.height * 0.28
                radius: 1
                color: Palette.secondary
                opacity: 0.2 + 0.8 * index / 11
                transform: Rotation {
                    origin.x: 1
                    origin.y: spinner.height / 2
                    angle: index * 30
                }
            }
        }
        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: 1000
            loops: Animation.Infinite
            running: spinner.visible
        }
    }
}
