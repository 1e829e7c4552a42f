// Brivel.Ui first and last: our Palette, Row and Switch win over Qt Quick's (see BrivelButton).
import Brivel.Ui
import QtQuick
import QtQuick.Layouts
import QtQuick.Controls as Controls
import Brivel.Ui

// Who is signed in, the display name, sign-out, and the deletion of the account behind a
// confirmation sheet that covers the window.
ColumnLayout {
    id: pane
    spacing: 20

    AccountModel { id: account }

    PaneHeader {
        title: account.texts.title
        detail: account.detail
    }

    MacBanner {
        objectName: "accountBanner"
        visible: account.hasError
        text: account.error
        onClose: account.closeError()
    }

    Card {
        padding: 18

        RowLayout {
            spacing: 12

            MacField {
                id: nameField
                objectName: "nameField"
                Layout.alignment: Qt.AlignBottom
                label: account.texts.nameLabel
                prompt: account.texts.namePrompt
                text: account.name
                onTextChanged: account.name = text
                onSubmit: account.save()
            }

            BrivelButton {
                objectName: "saveButton"
                Layout.alignment: Qt.AlignBottom
                Layout.fillWidth: false
                Layout.preferredWidth: 100
                text: account.saveLabel
                kind: "secondary"
                onClicked: account.save()
            }
        }
    }

    RowLayout {
        spacing: 10

        BrivelButton {
            objectName: "signOutButton"
            Layout.fillWidth: false
            Layout.preferredWidth: 160
            text: account.texts.signOut
            kind: "secondary"
            onClicked: account.signOut()
        }
        BrivelButton {
            objectName: "deleteButton"
            Layout.fillWidth: false
            Layout.preferredWidth: 160
            text: account.texts.deleteAccount
            kind: "quiet"
            onClicked: account.askToDelete()
        }
        Item { Layout.fillWidth: true }
    }

    Connections {
        target: account
        function onConfirmDeleteChanged() {
            if (account.confirmDelete) sheet.open()
            else sheet.close()
        }
    }

    // The confirmation sheet: modal over the whole window, closed by Cancel, by Escape or by the
    // end of a deletion.
    Controls.Popup {
        id: sheet
        objectName: "deleteSheet"
        parent: Controls.Overlay.overlay
        anchors.centerIn: parent
        width: 440
        padding: 24
        modal: true
        focus: true
        closePolicy: Controls.Popup.CloseOnEscape
        onClosed: account.cancelDelete()

        background: Rectangle {
            color: Palette.background
            radius: 12
            border.width: 1
            border.color: Palette.border
        }
        // The window behind fades towards the background (the popup drives this item's opacity,
        // so the fading is in the colour).
        Controls.Overlay.modal: Rectangle {
            color: Qt.rgba(Palette.background.r, Palette.background.g, Palette.background.b, 0.6)
        }
        enter: Transition { NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 150 } }
        exit: Transition { NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 150 } }

        contentItem: ColumnLayout {
            spacing: 12

            Text {
                Layout.fillWidth: true
                text: account.texts.sheetTitle
                font.family: "Plus Jakarta Sans"
                font.weight: Font.Bold
                font.pixelSize: 18
                color: Palette.text
            }
            Text {
                Layout.fillWidth: true
                text: account.texts.sheetDetail
                font.family: "Plus Jakarta Sans"
                font.weight: Font.Normal
                font.pixelSize: 15
                color: Palette.secondary
                wrapMode: Text.Wrap
            }
            RowLayout {
                Layout.topMargin: 8
                spacing: 10

                Item { Layout.fillWidth: true }
                BrivelButton {
                    objectName: "cancelDeleteButton"
                    Layout.fillWidth: false
                    Layout.preferredWidth: 140
                    text: account.texts.cancel
                    kind: "secondary"
                    onClicked: account.cancelDelete()
                }
                BrivelButton {
                    objectName: "confirmDeleteButton"
                    Layout.fillWidth: false
                    Layout.preferredWidth: 160
                    text: account.deleteLabel
                    kind: "primary"
                    onClicked: account.deleteAccount()
                }
            }
        }
    }
}
