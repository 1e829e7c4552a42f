// Brivel.Ui first and last: our Palette, Row and Switch win over Qt's (see BrivelButton).
import Brivel.Ui
import QtQuick
import QtQuick.Layouts
import Brivel.Ui

// A Mac display with a phone leaning on its lower right corner, drawn in the palette's colours
// inside the largest 1.45:1 frame that fits. Decoration only.
Item {
    id: art

    Layout.fillWidth: true
    implicitHeight: width / 1.45
    Accessible.ignored: true

    // What both screens show, for a screen of `w` by `h`: a small window and three text lines.
    component ScreenContent: Item {
        id: content
        property real w
        property real h
        width: w
        height: h

        Rectangle {
            x: 0.08 * content.w
            y: 0.14 * content.h
            width: 0.62 * content.w
            height: 0.56 * content.h
            radius: 5
            color: Palette.surface
            border.width: 1
            border.color: Palette.border
        }
        Column {
            x: 0.14 * content.w
            y: 0.24 * content.h
            spacing: 0.05 * content.h
            Rectangle {
                width: 0.22 * content.w
                height: Math.max(0.04 * content.h, 3)
                radius: height / 2
                color: Palette.accent
            }
            Rectangle {
                width: 0.4 * content.w
                height: Math.max(0.035 * content.h, 3)
                radius: height / 2
                color: Palette.border
            }
            Rectangle {
                width: 0.32 * content.w
                height: Math.max(0.035 * content.h, 3)
                radius: height / 2
                color: Palette.border
            }
        }
    }

    Item {
        id: frame
        objectName: "artFrame"
        readonly property real w: Math.min(art.width, art.height * 1.45)
        readonly property real h: w / 1.45
        width: w
        height: h
        anchors.centerIn: parent

        // The display: the screen over its base, the pair centred at (0.44 w, 0.44 h).
        Item {
            id: display
            readonly property real screenWidth: 0.78 * frame.w
            readonly property real screenHeight: 0.62 * screenWidth
            width: 1.12 * screenWidth
            height: screenHeight + 8
            x: 0.44 * frame.w - width / 2
            y: 0.44 * frame.h - height / 2

            Rectangle {
                objectName: "artScreen"
                x: (display.width - width) / 2
                width: display.screenWidth
                height: display.screenHeight
                radius: 14
                color: Palette.surface
                border.width: 1.5
                border.color: Palette.border

                Rectangle {
                    x: 8
                    y: 8
                    width: parent.width - 16
                    height: parent.height - 16
                    radius: 8
                    color: Palette.background
                    ScreenContent { w: parent.width; h: parent.height }
                }
            }
            Rectangle {
                objectName: "artBase"
                y: display.screenHeight
                width: display.width
                height: 8
                radius: 4
                color: Palette.border
            }
        }

        // The phone, centred at (0.82 w, 0.62 h) over the display's lower right corner.
        Rectangle {
            objectName: "artPhone"
            width: 0.24 * frame.w
            height: 0.46 * frame.w
            x: 0.82 * frame.w - width / 2
            y: 0.62 * frame.h - height / 2
            radius: 16
            color: Palette.surface
            border.width: 1.5
            border.color: Palette.border

            Rectangle {
                x: 5
                y: 5
                width: parent.width - 10
                height: parent.height - 10
                radius: 10
                color: Palette.background
                clip: true
                // The content is laid out for a 0.2 w by 0.36 w screen, centred on the glass.
                ScreenContent {
                    anchors.centerIn: parent
                    w: 0.2 * frame.w
                    h: 0.36 * frame.w
                }
            }
        }
    }
}
