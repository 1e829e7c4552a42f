// Brivel.Ui first and last: our Palette, Row and Switch win over Qt's (see BrivelButton).
import Brivel.Ui
import QtQuick
import QtQuick.Layouts
import Brivel.Ui

// A list row: an optional status dot ("on", "off", "pulsing"; "" for none), a one-line title over
// a detail of at most two lines, and whatever trailing item the row is given.
Item {
    id: row

    property string dot: ""
    property string title
    property string detail
    default property alias trailing: trailingBox.data

    implicitWidth: line.implicitWidth
    implicitHeight: Math.max(40, line.implicitHeight)
    Layout.fillWidth: true

    RowLayout {
        id: line
        anchors.fill: parent
        spacing: 12

        StatusDot {
            objectName: "rowDot"
            visible: row.dot !== ""
            active: row.dot !== "off"
            pulsing: row.dot === "pulsing"
            Layout.alignment: Qt.AlignVCenter
        }

        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter

            Text {
                objectName: "rowTitle"
                Layout.fillWidth: true
                text: row.title
                font.family: "Plus Jakarta Sans"
                font.weight: Font.DemiBold
                font.pixelSize: 15
                color: Palette.text
                maximumLineCount: 1
                elide: Text.ElideRight
            }
            Text {
                objectName: "rowDetail"
                Layout.fillWidth: true
                text: row.detail
                font.family: "Plus Jakarta Sans"
                font.weight: Font.Normal
                font.pixelSize: 12
                color: Palette.secondary
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
        }

        // The flexible space before the trailing item, never narrower than 8.
        Item {
            Layout.minimumWidth: 8
            Layout.preferredWidth: 8
        }

        Item {
            id: trailingBox
            visible: children.length > 0
            Layout.alignment: Qt.AlignVCenter
            implicitWidth: childrenRect.x + childrenRect.width
            implicitHeight: childrenRect.y + childrenRect.height
            Layout.preferredWidth: implicitWidth
            Layout.preferredHeight: implicitHeight
        }
    }
}
