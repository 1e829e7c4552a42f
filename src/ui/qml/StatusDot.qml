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

    // The ring grows in equal steps of size and fade rather than in equal steps of time: the
    // ease-out moves it fast at first and hardly at all at the end, so an even clock spends most of
    // its frames on changes nobody sees. A live session's pill pulses for as long as it lasts, and
    // each frame not drawn is CPU the host keeps: 24 steps a ring draw 17 frames a second on
    // average, the first ones as close together as a 30 Hz clock's and each as small.
    readonly property int ringSteps: 24
    // When each step is due within the 1.4 s ring, in ms from its start: where the ease-out
    // reaches step / ringSteps.
    readonly property var stepTimes: {
        const times = []
        for (let step = 0; step <= ringSteps; ++step)
            times.push(Math.round(1400 * dot.easeOutTimeAt(step / ringSteps)))
        return times
    }

    // It counts its own steps: the wall clock may be set back while the dot pulses.
    Timer {
        id: pulseClock
        property int step: 0
        interval: dot.stepTimes[1]
        repeat: true
        running: own.pulse && dot.active && dot.pulsing
        onRunningChanged: if (running) pulseClock.startRing()
        onTriggered: {
            step = (step + 1) % dot.ringSteps
            own.phase = step / dot.ringSteps
            interval = dot.stepTimes[step + 1] - dot.stepTimes[step]
        }
        function startRing() {
            step = 0
            own.phase = 0
            interval = dot.stepTimes[1]
        }
    }

    // The cubic Bézier ease-out (0, 0, 0.58, 1), whose progress at time u (0 to 1) is y(t) where
    // x(t) = u: the time u at which it reaches progress p, with t solved from y by bisection.
    function easeOutTimeAt(p) {
        let low = 0, high = 1
        for (let i = 0; i < 20; ++i) {
            const t = (low + high) / 2
            if (3 * (1 - t) * t * t + t * t * t < p) low = t
            else high = t
        }
        const t = (low + high) / 2
        return 3 * (1 - t) * t * t * 0.58 + t * t * t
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
            pulseClock.startRing()
            own.pulse = dot.pulsing
        }
    }
}
