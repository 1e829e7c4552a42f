import Brivel.Ui
import QtQuick
import QtQuick.Layouts
import Brivel.Ui

// The dark capsule near the top of the screen: the live dot, who is connected and how, and Stop.
Item {
    id: pill
    required property OverlayModel overlay

    implicitWidth: 14 + content.implicitWidth + 6
    implicitHeight: 40

    Rectangle {
        objectName: "capsule"
        anchors.fill: parent
        radius: height / 2
        antialiasing: true
        color: pill.overlay.overDesktop("black", 0.82)
    }
    Rectangle {
        anchors.fill: parent
        radius: height / 2
        antialiasing: true
        color: "transparent"
        border.width: 1
        border.color: Qt.rgba(1, 1, 1, 0.12)
    }

    RowLayout {
        id: content
        anchors.left: parent.left
        anchors.leftMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        spacing: 10

        StatusDot {
            objectName: "dot"
            active: pill.overlay.connected
            pulsing: true
        }
        Text {
            objectName: "title"
            text: pill.overlay.title
            font.family: "Plus Jakarta Sans"
            font.weight: Font.DemiBold
            font.pixelSize: 15
            color: "white"
        }
        Text {
            objectName: "subtitle"
            visible: pill.overlay.hasSnapshot
            text: pill.overlay.subtitle
            font.family: "Plus Jakarta Sans"
            font.weight: Font.Medium
            font.pixelSize: 12
            color: Qt.rgba(1, 1, 1, 0.65)
        }
        PillButton {
            objectName: "stop"
            text: "Stop"
            onClicked: pill.overlay.stop()
        }
    }
}
