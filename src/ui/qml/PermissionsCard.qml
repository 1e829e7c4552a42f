// Brivel.Ui first and last: our Palette, Row and Switch win over Qt's (see BrivelButton).
import Brivel.Ui
import QtQuick
import QtQuick.Layouts
import Brivel.Ui

// "Finish setting up": the two permissions, each with its state and, while missing, "Allow".
ColumnLayout {
    id: card
    spacing: 8
    Layout.fillWidth: true

    PermissionsModel { id: permissions }

    // One permission's row; `entry` is one of the model's rows. (An inline component sees none of
    // this file's ids: the model comes in as a property.)
    component PermissionRow: Row {
        id: row
        property PermissionsModel model
        property var entry
        dot: entry.dot
        title: entry.title
        detail: entry.detail
        // A granted permission's row has nothing at its end.
        Loader {
            active: row.entry.missing
            sourceComponent: BrivelButton {
                objectName: "allow-" + row.entry.name
                text: row.model.allowLabel
                kind: "primary"
                compact: true
                onClicked: row.model.allow(row.entry.name)
            }
        }
    }

    SectionLabel { text: permissions.label }

    Card {
        padding: 16
        ColumnLayout {
            spacing: 10
            PermissionRow { model: permissions; entry: permissions.rows[0] }
            RowDivider {}
            PermissionRow { model: permissions; entry: permissions.rows[1] }
        }
    }
}
