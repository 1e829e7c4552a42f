// Brivel.Ui first and last: our Palette, Row and Switch win over Qt's (see BrivelButton).
import Brivel.Ui
import QtQuick
import QtQuick.Layouts
import Brivel.Ui

// One live session: who is connected and how, with buttons to switch its mode and to end it.
Card {
    id: card

    // The session's pair id.
    property string key

    padding: 18

    SessionCardModel {
        id: session
        key: card.key
    }

    ColumnLayout {
        spacing: 14

        Row {
            dot: session.dot
            title: session.title
            detail: session.detail
        }

        // The two buttons share the width equally, whatever their labels.
        RowLayout {
            spacing: 10
            BrivelButton {
                objectName: "modeButton"
                text: session.modeLabel
                kind: "secondary"
                Layout.preferredWidth: 1
                onClicked: session.switchMode()
            }
            BrivelButton {
                objectName: "endButton"
                text: session.endLabel
                kind: "primary"
                Layout.preferredWidth: 1
                onClicked: session.end()
            }
        }
    }
}
