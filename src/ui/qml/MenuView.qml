// Brivel.Ui first and last: our Palette, Row and Switch win over Qt's (see BrivelButton).
import Brivel.Ui
import QtQuick
import QtQuick.Layouts
import Brivel.Ui

// The tray panel's content: signed in, ready or in use at a glance, the one notice that matters,
// the live sessions, and the ways into the main window and out of the program.
Rectangle {
    id: panel

    color: Palette.background
    width: 340
    implicitWidth: 340
    implicitHeight: column.implicitHeight + 2 * 16

    MenuModel { id: menu }

    ColumnLayout {
        id: column
        x: 16
        y: 16
        width: panel.width - 2 * 16
        spacing: 12

        RowLayout {
            spacing: 8
            Layout.fillWidth: true
            StatusDot {
                objectName: "menuDot"
                active: menu.signedIn
                pulsing: menu.pulsing
                Layout.alignment: Qt.AlignVCenter
            }
            Text {
                text: menu.appTitle
                font.family: "Plus Jakarta Sans"
                font.weight: Font.Bold
                font.pixelSize: 18
                color: Palette.text
            }
            Item { Layout.fillWidth: true }
            Text {
                objectName: "menuStatus"
                text: menu.status
                font.family: "Plus Jakarta Sans"
                font.weight: Font.DemiBold
                font.pixelSize: 12
                maximumLineCount: 1
                color: menu.statusAccent ? Palette.accent : Palette.secondary
            }
        }

        Card {
            objectName: "signInCard"
            visible: menu.notice === "signIn"
            padding: 16
            Row {
                title: menu.signInTitle
                detail: menu.signInDetail
            }
        }

        PermissionsCard {
            objectName: "permissionsCard"
            visible: menu.notice === "permissions"
        }

        Repeater {
            model: menu.sessionKeys
            delegate: SessionCard {
                required property string modelData
                objectName: "session-" + modelData
                key: modelData
            }
        }

        Card {
            objectName: "idleCard"
            visible: menu.showIdle
            padding: 16
            Row {
                title: menu.idleTitle
                detail: menu.readiness
            }
        }

        RowLayout {
            spacing: 8
            Layout.fillWidth: true
            BrivelButton {
                objectName: "primaryButton"
                text: menu.primaryLabel
                kind: "primary"
                onClicked: menu.openMain()
            }
            BrivelButton {
                objectName: "quitButton"
                text: menu.quitLabel
                kind: "secondary"
                Layout.fillWidth: false
                Layout.preferredWidth: 90
                onClicked: menu.quit()
            }
        }
    }
}
