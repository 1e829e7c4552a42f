import Brivel.Ui
import QtQuick
import QtQuick.Layouts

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

        Item {
            objectName: "dot"
            implicitWidth: 8
            implicitHeight: 8
            Rectangle {
                anchors.fill: parent
                radius: 4
                color: pill.overlay.connected ? Palette.live : Palette.idle
            }
            Rectangle {
                id: ring
                anchors.fill: parent
                radius: 4
                color: "transparent"
                border.width: 2
                border.color: Palette.live
                visible: pill.overlay.connected
                SequentialAnimation on scale {
                    loops: Animation.Infinite
                    NumberAnimation { from: 1; to: 2.4; duration: 1400; easing.type: Easing.OutQuad }
                }
                SequentialAnimation on opacity {
                    loops: Animation.Infinite
                    NumberAnimation { from: 0.7; to: 0; duration: 1400; easing.type: Easing.OutQuad }
                }
            }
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
