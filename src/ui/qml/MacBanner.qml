// Brivel.Ui first and last: our Palette, Row and Switch win over Qt's (see BrivelButton).
import Brivel.Ui
import QtQuick
import QtQuick.Layouts
import Brivel.Ui

// An error message the user closes: an accent bar, the text (wrapping, the banner grows with it)
// and a close button.
Item {
    id: banner

    property string text
    signal close()

    implicitWidth: line.implicitWidth + 24
    implicitHeight: line.implicitHeight + 24
    Layout.fillWidth: true

    Rectangle {
        objectName: "bannerBackground"
        anchors.fill: parent
        radius: 12
        color: Palette.surface
        border.width: 1
        border.color: Palette.border
    }

    RowLayout {
        id: line
        x: 12
        y: 12
        width: banner.width - 24
        spacing: 10

        Rectangle {
            objectName: "bannerBar"
            Layout.preferredWidth: 3
            Layout.fillHeight: true
            radius: 1.5
            color: Palette.accent
        }

        Text {
            objectName: "bannerText"
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            text: banner.text
            font.family: "Plus Jakarta Sans"
            font.weight: Font.Normal
            font.pixelSize: 15
            color: Palette.text
            wrapMode: Text.Wrap
        }

        Item {
            objectName: "bannerClose"
            Layout.preferredWidth: 20
            Layout.preferredHeight: 20
            Layout.alignment: Qt.AlignTop
            Accessible.role: Accessible.Button
            Accessible.name: "Close"
            Accessible.onPressAction: banner.close()

            Symbol {
                anchors.centerIn: parent
                name: "xmark"
                pixelSize: 12
                color: Palette.secondary
            }
            MouseArea {
                anchors.fill: parent
                onClicked: banner.close()
            }
        }
    }
}
