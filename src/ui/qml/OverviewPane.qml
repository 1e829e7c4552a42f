// Brivel.Ui first and last: our Palette, Row and Switch win over Qt's (see BrivelButton).
import Brivel.Ui
import QtQuick
import QtQuick.Layouts
import Brivel.Ui

// The first pane of the main window: waiting or in use, the permissions still to give, the live
// sessions, how viewers reach this computer and, before any viewer is paired, where to get one.
ColumnLayout {
    id: pane
    spacing: 20

    OverviewModel { id: overview }

    PaneHeader {
        title: overview.title
        detail: overview.detail
    }

    PermissionsCard {
        objectName: "permissionsCard"
        visible: overview.showPermissions
    }

    Repeater {
        model: overview.sessionKeys
        delegate: SessionCard {
            required property string modelData
            objectName: "session-" + modelData
            key: modelData
        }
    }

    ColumnLayout {
        spacing: 8
        Layout.fillWidth: true

        SectionLabel { text: overview.reachLabel }

        Card {
            padding: 16
            ColumnLayout {
                spacing: 10
                Repeater {
                    model: overview.reachRows
                    delegate: ColumnLayout {
                        required property var modelData
                        required property int index
                        spacing: 10
                        Layout.fillWidth: true
                        RowDivider { visible: index > 0 }
                        Row {
                            dot: modelData.dot
                            title: modelData.title
                            detail: modelData.detail
                        }
                    }
                }
            }
        }
    }

    Card {
        objectName: "getAppCard"
        visible: overview.showGetApp
        padding: 18
        ColumnLayout {
            spacing: 8
            Text {
                Layout.fillWidth: true
                text: overview.getAppTitle
                font.family: "Plus Jakarta Sans"
                font.weight: Font.DemiBold
                font.pixelSize: 15
                color: Palette.text
            }
            Text {
                Layout.fillWidth: true
                text: overview.getAppText
                font.family: "Plus Jakarta Sans"
                font.weight: Font.Normal
                font.pixelSize: 12
                color: Palette.secondary
                wrapMode: Text.Wrap
            }
        }
    }
}
