import Brivel.Ui
import QtQuick
import Brivel.Ui

// The pill's button: a white bold label on an accent capsule, dimmed while pressed.
Item {
    id: button
    property alias text: label.text
    signal clicked()

    implicitWidth: label.implicitWidth + 24
    implicitHeight: 28
    opacity: area.pressed ? 0.75 : 1

    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: button.clicked()

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        antialiasing: true
        color: Palette.accent
    }
    Text {
        id: label
        anchors.centerIn: parent
        font.family: "Plus Jakarta Sans"
        font.weight: Font.Bold
        font.pixelSize: 12
        color: "white"
    }
    MouseArea {
        id: area
        anchors.fill: parent
        onClicked: button.clicked()
    }
}
