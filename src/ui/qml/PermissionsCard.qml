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

    SectionLabel { text: permissions.label }

    Card {
        padding: 16
        ColumnLayout {
            spacing: 10
            Repeater {
                model: permissions.rows
                delegate: ColumnLayout {
                    id: entry
                    required property var modelData
                    required property int index
                    spacing: 10
                    Layout.fillWidth: true
                    RowDivider { visible: entry.index > 0 }
                    Row {
                        dot: entry.modelData.dot
                        title: entry.modelData.title
                        detail: entry.modelData.detail
                        // A granted permission's row has nothing at its end.
                        Loader {
                            active: entry.modelData.missing
                            sourceComponent: BrivelButton {
                                objectName: "allow-" + entry.modelData.name
                                text: permissions.allowLabel
                                kind: "primary"
                                compact: true
                                onClicked: permissions.allow(entry.modelData.name)
                            }
                        }
                    }
                }
            }
        }
    }
}
