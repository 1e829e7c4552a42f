// Brivel.Ui first and last: our Palette, Row and Switch win over Qt's (see BrivelButton).
import Brivel.Ui
import QtQuick
import Brivel.Ui

// A small status dot: live green when active, grey when not; an active pulsing dot sends out a
// ring that grows and fades, again and again. The pulse starts only when the dot appears pulsing.
Item {
    id: dot

    property bool active: false
    property bool pulsing: false

    // The dot's own state: `pulse` is set once when the dot appears pulsing, and the ring's
    // animation runs from then on; `phase` is where the ring is in its growth (0 to 1).
    QtObject {
        id: own
        property bool pulse: false
        property real phase: 0
    }

    implicitWidth: 8
    implicitHeight: 8

    Rectangle {
        objectName: "dotFill"
        anchors.fill: parent
        radius: width / 2
        color: dot.active ? Palette.live : Palette.idle
    }

    // A 2-px stroke centred on the dot's outline: a 10-px circle with a 2-px inside border.
    Rectangle {
        objectName: "dotRing"
        visible: dot.active && dot.pulsing
        x: -1
        y: -1
        width: dot.width + 2
        height: dot.height + 2
        radius: width / 2
        color: "transparent"
        border.width: 2
        border.color: Palette.live
        scale: 1 + 1.4 * own.phase
        opacity: 0.7 * (1 - own.phase)
    }

    NumberAnimation {
        target: own
        property: "phase"
        from: 0
        to: 1
        duration: 1400
        loops: Animation.Infinite
        easing.type: Easing.Bezier
        easing.bezierCurve: [0, 0, 0.58, 1, 1, 1]
        running: own.pulse && dot.active && dot.pulsing
    }

    Component.onCompleted: if (pulsing) own.pulse = true
}
