// Brivel.Ui first and last: our Palette, Row and Switch win over Qt's (see BrivelButton).
import Brivel.Ui
import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Brivel.Ui

// The signed-in layout: the sidebar that picks one of the four panes, a rule, and the selected pane
// in a scroll area of its own (a fresh one, at the top, whenever another pane is picked).
Item {
    id: root
    objectName: "signedInView"

    required property MainWindowModel model
    // The selected pane, in the order of model.panes; it lives as long as this layout.
    property int pane: 0

    readonly property var paneViews: [overviewPane, devicesPane, accountPane, settingsPane]

    onPaneChanged: {
        detail.active = false
        detail.active = true
    }

    Rectangle {
        id: sidebar
        objectName: "sidebar"
        width: 210
        height: parent.height
        color: Palette.surface

        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 12
            spacing: 4

            Text {
                Layout.fillWidth: true
                text: root.model.title
                font.family: "Plus Jakarta Sans"
                font.weight: Font.Bold
                font.pixelSize: 18
                color: Palette.text
                leftPadding: 10
                rightPadding: 10
                topPadding: 34
                bottomPadding: 14
            }

            Repeater {
                model: root.model.panes

                Rectangle {
                    id: row
                    required property var modelData
                    required property int index
                    readonly property bool selected: root.pane === index
                    readonly property string dot: root.model.rowDots[index]

                    objectName: "sidebarRow" + index
                    Layout.fillWidth: true
                    Layout.preferredHeight: 34
                    radius: 8
                    color: selected ? Qt.rgba(Palette.border.r, Palette.border.g, Palette.border.b, 0.7) : "transparent"

                    // A button over the whole row, for the mouse and for assistive technology alike.
                    Accessible.role: Accessible.Button
                    Accessible.name: modelData.title
                    Accessible.onPressAction: row.choose()

                    function choose() { root.pane = row.index }

                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 10
                        anchors.rightMargin: 10
                        spacing: 10

                        Item {
                            Layout.preferredWidth: 20
                            Layout.fillHeight: true
                            Symbol {
                                anchors.centerIn: parent
                                name: row.modelData.symbol
                                pixelSize: 15
                                color: row.selected ? Palette.text : Palette.secondary
                            }
                        }
                        Text {
                            text: row.modelData.title
                            font.family: "Plus Jakarta Sans"
                            font.weight: row.selected ? Font.DemiBold : Font.Medium
                            font.pixelSize: 15
                            color: row.selected ? Palette.text : Palette.secondary
                            maximumLineCount: 1
                        }
                        Item {
                            Layout.fillWidth: true
                        }
                        StatusDot {
                            visible: row.dot !== ""
                            active: row.dot !== "off"
                            pulsing: row.dot === "pulsing"
                        }
                    }

                    MouseArea {
                        anchors.fill: parent
                        onClicked: row.choose()
                    }
                }
            }

            Item {
                Layout.fillHeight: true
            }

            RowLayout {
                objectName: "sidebarFooter"
                Layout.fillWidth: true
                Layout.margins: 10
                spacing: 10

                Avatar {
                    initials: root.model.initials
                    size: 30
                }
                Column {
                    Layout.fillWidth: true
                    spacing: 0
                    Text {
                        objectName: "footerName"
                        width: parent.width
                        text: root.model.displayName
                        font.family: "Plus Jakarta Sans"
                        font.weight: Font.DemiBold
                        font.pixelSize: 12
                        color: Palette.text
                        elide: Text.ElideRight
                    }
                    Text {
                        objectName: "footerStatus"
                        width: parent.width
                        text: root.model.status
                        font.family: "Plus Jakarta Sans"
                        font.weight: Font.Normal
                        font.pixelSize: 12
                        color: Palette.secondary
                        elide: Text.ElideRight
                    }
                }
            }
        }
    }

    Rectangle {
        objectName: "sidebarRule"
        x: sidebar.width
        width: 1
        height: parent.height
        color: Palette.border
    }

    Loader {
        id: detail
        objectName: "detail"
        x: sidebar.width + 1
        width: parent.width - x
        height: parent.height
        sourceComponent: Flickable {
            objectName: "detailScroll"
            clip: true
            contentWidth: width
            contentHeight: paneBox.height
            boundsBehavior: Flickable.StopAtBounds

            // A thin overlay scroller, drawn only while the pane is taller than the area: faint at
            // rest, as a sign that there is more below or above, darker while it scrolls or is held.
            T.ScrollBar.vertical: T.ScrollBar {
                id: scroller
                objectName: "detailScroller"
                padding: 2
                minimumSize: 0.1
                visible: size < 1
                implicitWidth: leftPadding + 6 + rightPadding
                contentItem: Rectangle {
                    objectName: "detailScrollerKnob"
                    radius: width / 2
                    color: Palette.text
                    opacity: scroller.active ? 0.5 : 0.3
                    Behavior on opacity { NumberAnimation { duration: 150 } }
                }
            }

            Item {
                id: paneBox
                width: Math.min(parent.width, 720)
                height: paneLoader.height + 80

                Loader {
                    id: paneLoader
                    objectName: "pane"
                    x: 32
                    y: 40
                    width: parent.width - 64
                    sourceComponent: root.paneViews[root.pane]
                }
            }
        }
    }

    Component {
        id: overviewPane
        OverviewPane {}
    }
    Component {
        id: devicesPane
        DevicesPane {}
    }
    Component {
        id: accountPane
        AccountPane {}
    }
    Component {
        id: settingsPane
        SettingsPane {}
    }
}
