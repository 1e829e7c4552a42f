// Brivel.Ui first and last: our Palette, Row and Switch win over Qt Quick's (see BrivelButton).
import Brivel.Ui
import QtQuick
import QtQuick.Layouts
import Brivel.Ui

// The permissions, opening at login, and what the program is, with links to its website.
ColumnLayout {
    id: pane
    spacing: 20

    SettingsModel { id: settings }

    PaneHeader {
        title: settings.texts.title
        detail: settings.texts.detail
    }

    // Shown always here, also with both permissions granted.
    PermissionsCard {}

    ColumnLayout {
        spacing: 8

        SectionLabel { text: settings.texts.general }
        Card {
            padding: 16
            Row {
                title: settings.texts.loginTitle
                detail: settings.texts.loginDetail
                Switch {
                    objectName: "loginSwitch"
                    Accessible.name: settings.texts.loginTitle
                    isOn: settings.launchAtLogin
                    onToggled: (on) => settings.setLaunchAtLogin(on)
                }
            }
        }
    }

    ColumnLayout {
        spacing: 8

        SectionLabel { text: settings.texts.about }
        Card {
            padding: 16
            ColumnLayout {
                spacing: 10

                Row {
                    objectName: "aboutRow"
                    title: settings.aboutTitle
                    detail: settings.publisher
                    WebLink {
                        objectName: "websiteLink"
                        text: settings.texts.website
                        onClicked: settings.openWebsite()
                    }
                }
                RowDivider {}
                Row {
                    title: settings.texts.privacyTitle
                    detail: settings.texts.privacyDetail
                    WebLink {
                        objectName: "policyLink"
                        text: settings.texts.policy
                        onClicked: settings.openPolicy()
                    }
                }
            }
        }
    }

    component WebLink: Text {
        signal clicked()
        font.family: "Plus Jakarta Sans"
        font.weight: Font.DemiBold
        font.pixelSize: 12
        color: Palette.text
        Accessible.role: Accessible.Link
        Accessible.name: text
        Accessible.onPressAction: clicked()
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: parent.clicked()
        }
    }
}
