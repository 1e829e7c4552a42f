import Brivel.Ui
import QtQuick
import Brivel.Ui

// The accent frame around the whole shared monitor, stroked inside its edge. The window's shape
// follows shapeWidth, so the line may grow and shrink while it animates.
Item {
    id: frame
    required property OverlayModel overlay

    property real line: overlay.lineWidth
    property real glow: overlay.glowRadius
    readonly property int glowRings: overlay.translucent ? Math.ceil(glow * 1.5) : 0
    readonly property real shapeWidth: line + glowRings
    Behavior on line { NumberAnimation { duration: 250; easing.type: Easing.Bezier; easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1] } }
    Behavior on glow { NumberAnimation { duration: 250; easing.type: Easing.Bezier; easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1] } }

    // The glow, where the desktop shows through: one-pixel rings fading inwards from the line.
    Repeater {
        model: frame.glowRings
        Rectangle {
            required property int index
            anchors.fill: parent
            anchors.margins: frame.line + index
            radius: Math.max(0, 10 - anchors.margins)
            color: "transparent"
            antialiasing: true
            border.width: 1
            border.color: Qt.rgba(Palette.accent.r, Palette.accent.g, Palette.accent.b,
                                  0.3 * Math.exp(-2 * (index + 0.5) * (index + 0.5) / (frame.glow * frame.glow)))
        }
    }

    // Opaque, the window's shape is the line: filled whole, its edges are the shape's edges.
    Rectangle {
        anchors.fill: parent
        visible: !frame.overlay.translucent
        color: frame.overlay.overDesktop(Palette.accent, frame.overlay.lineOpacity)
    }
    Rectangle {
        objectName: "line"
        anchors.fill: parent
        radius: 10
        visible: frame.overlay.translucent
        color: "transparent"
        antialiasing: true
        border.width: frame.line
        border.color: frame.overlay.overDesktop(Palette.accent, frame.overlay.lineOpacity)
    }
}
