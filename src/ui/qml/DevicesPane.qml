// Brivel.Ui first and last: our Palette, Row and Switch win over Qt Quick's (see BrivelButton).
import Brivel.Ui
import QtQuick
import QtQuick.Layouts
import Brivel.Ui

// Every device on the account, with a Remove button for all but this computer. Made afresh each
// time it is shown, and then asks the server for the account again.
ColumnLayout {
    id: pane
    spacing: 20

    DevicesModel { id: devices }
    Component.onCompleted: devices.refresh()

    PaneHeader {
        title: devices.texts.title
        detail: devices.texts.detail
    }

    MacBanner {
        objectName: "devicesBanner"
        visible: devices.hasError
        text: devices.error
        onClose: devices.closeError()
    }

    Card {
        objectName: "devicesCard"
        padding: 6

        // A positioner, not a layout, holds the rows: a new device list replaces every row, and
        // Qt 6.4's layouts can still be arranging rows the repeater has just let go.
        Column {
            spacing: 0
            Layout.fillWidth: true

            Repeater {
                model: devices.devices

                ColumnLayout {
                    id: entry
                    required property var modelData
                    required property int index
                    spacing: 0
                    width: parent ? parent.width : 0

                    RowDivider {
                        visible: entry.index > 0
                        Layout.leftMargin: 12
                        Layout.rightMargin: 12
                    }

                    RowLayout {
                        objectName: "device-" + entry.modelData.id
                        spacing: 12
                        Layout.fillWidth: true
                        Layout.leftMargin: 12
                        Layout.rightMargin: 12
                        Layout.minimumHeight: 56

                        Item {
                            Layout.preferredWidth: 28
                            Layout.preferredHeight: 18
                            Symbol {
                                anchors.centerIn: parent
                                name: entry.modelData.symbol
                                pixelSize: 18
                                color: Palette.text
                            }
                        }

                        ColumnLayout {
                            spacing: 2
                            Layout.fillWidth: true
                            Layout.alignment: Qt.AlignVCenter

                            Text {
                                Layout.fillWidth: true
                                text: entry.modelData.name
                                font.family: "Plus Jakarta Sans"
                                font.weight: Font.DemiBold
                                font.pixelSize: 15
                                color: Palette.text
                                maximumLineCount: 1
                                elide: Text.ElideRight
                            }
                            Text {
                                objectName: "status-" + entry.modelData.id
                                Layout.fillWidth: true
                                text: entry.modelData.status
                                font.family: "Plus Jakarta Sans"
                                font.weight: Font.Normal
                                font.pixelSize: 12
                                color: Palette.secondary
                                maximumLineCount: 1
                                elide: Text.ElideRight
                            }
                        }

                        // The flexible space before the dot: the texts take the rest.
                        Item { Layout.preferredWidth: 8 }

                        StatusDot {
                            objectName: "dot-" + entry.modelData.id
                            visible: !entry.modelData.thisMac
                            active: entry.modelData.online
                            pulsing: false
                        }

                        BrivelButton {
                            objectName: "remove-" + entry.modelData.id
                            visible: !entry.modelData.thisMac
                            text: devices.texts.remove
                            kind: "quiet"
                            compact: true
                            onClicked: devices.remove(entry.modelData.id)
                        }
                    }
                }
            }
        }
    }
}
