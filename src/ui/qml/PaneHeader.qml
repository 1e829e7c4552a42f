// Brivel.Ui first and last: our Palette, Row and Switch win over Qt's (see BrivelButton).
import Brivel.Ui
import QtQuick
import QtQuick.Layouts
import Brivel.Ui

// The title block at the top of every pane: a one-line title over a wrapping detail.
Item {
    id: header

    property string title
    property string detail

    implicitWidth: Math.max(titleText.implicitWidth, detailText.implicitWidth)
    implicitHeight: column.implicitHeight + 4
    Layout.fillWidth: true

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 4

        Text {
            id: titleText
            objectName: "paneTitle"
            Layout.fillWidth: true
            text: header.title
            font.family: "Plus Jakarta Sans"
            font.weight: Font.Bold
            font.pixelSize: 28
            color: Palette.text
            maximumLineCount: 1
            elide: Text.ElideRight
        }
        Text {
            id: detailText
            objectName: "paneDetail"
            Layout.fillWidth: true
            text: header.detail
            font.family: "Plus Jakarta Sans"
            font.weight: Font.Normal
            font.pixelSize: 15
            color: Palette.secondary
            wrapMode: Text.Wrap
        }
    }
}
