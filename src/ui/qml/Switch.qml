// Brivel.Ui first and last: our Palette, Row and Switch win over Qt's (see BrivelButton).
import Brivel.Ui
import QtQuick
import Brivel.Ui

// An on/off switch. A click asks for the other state through toggled(); the owner decides what
// isOn becomes, so the switch never drifts from the value it shows.
Item {
    id: root

    property bool isOn: false
    signal toggled(bool on)

    implicitWidth: 42
    implicitHeight: 24

    Accessible.role: Accessible.CheckBox
    Accessible.checkable: true
    Accessible.checked: isOn
    Accessible.onToggleAction: root.toggled(!root.isOn)
    Accessible.onPressAction: root.toggled(!root.isOn)

    Rectangle {
        objectName: "switchTrack"
        width: 42
        height: 24
        radius: 12
        color: root.isOn ? Palette.accent : Palette.idle
        Behavior on color { ColorAnimation { duration: 250; easing.type: Easing.OutCubic } }

        // The knob's shadow: black at 15 %, 1 down, softened by a wider, fainter ring.
        Rectangle {
            x: knob.x - 1
            y: knob.y
            width: 22
            height: 22
            radius: 11
            color: Qt.rgba(0, 0, 0, 0.06)
        }
        Rectangle {
            x: knob.x
            y: knob.y + 1
            width: 20
            height: 20
            radius: 10
            color: Qt.rgba(0, 0, 0, 0.15)
        }
        Rectangle {
            id: knob
            objectName: "switchKnob"
            x: root.isOn ? 20 : 2
            y: 2
            width: 20
            height: 20
            radius: 10
            color: "white"
            // A spring with a 0.25 s response and damping fraction 0.8: stiffness (2π/0.25)² and
            // damping 2·0.8·(2π/0.25) per second, scaled to SpringAnimation's 16 ms steps.
            Behavior on x { SpringAnimation { spring: 10.1; damping: 0.643; epsilon: 0.05 } }
        }
    }

    MouseArea {
        anchors.fill: parent
        onClicked: root.toggled(!root.isOn)
    }
}
