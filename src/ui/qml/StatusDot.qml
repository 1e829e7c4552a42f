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

    // The ring's growth, stepped 30 times a second from the time it started: a dot this small
    // looks no different at 60, and a live session's pill pulses for as long as it lasts, so each
    // frame not drawn is CPU the host keeps.
    // It counts its own ticks: the wall clock may be set back while the dot pulses.
    Timer {
        id: pulseClock
        property int ticks: 0
        interval: 33
        repeat: true
        running: own.pulse && dot.active && dot.pulsing
        onRunningChanged: if (running) {
            ticks = 0
            own.phase = 0
        }
        onTriggered: {
            ticks = (ticks + 1) % 42  // 42 steps of 33 ms: one ring every 1.4 s
            own.phase = dot.easeOut(ticks / 42)
        }
    }

    // The cubic Bézier ease-out (0, 0, 0.58, 1) at progress u: its x solved for t by bisection.
    function easeOut(u) {
        let low = 0, high = 1
        for (let i = 0; i < 16; ++i) {
            const t = (low + high) / 2
            const x = 3 * (1 - t) * t * t * 0.58 + t * t * t
            if (x < u) low = t
            else high = t
        }
        const t = (low + high) / 2
        return 3 * (1 - t) * t * t + t * t * t
    }

    Component.onCompleted: if (pulsing) own.pulse = true
    // A dot that is shown again (a sidebar row's dot that comes back with a session) appears
    // anew: it pulses when it comes back pulsing, from the ring's start.
    // Read once the change that showed it has settled: `pulsing` may be bound to the same state
    // as `visible` and follow it only after this handler.
    onVisibleChanged: if (visible) appearing.restart()
    Timer {
        id: appearing
        interval: 0
        onTriggered: {
            if (!dot.visible) return
            own.phase = 0
            pulseClock.ticks = 0
            own.pulse = dot.pulsing
        }
    }
}
