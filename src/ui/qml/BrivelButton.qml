// Brivel.Ui is imported both first and last, here and in every file that uses it: Qt Quick has
// a Palette and a Row, and Controls a Switch, of their own. An object declaration (`Row {}`)
// takes its type from the LAST import that has the name, a name in an expression
// (`Palette.accent`) from the FIRST; the module's own files see their siblings only through an
// implicit import that any explicit one outranks. Engines that load scenes from outside the
// module need "qrc:/" among their import paths to find the module's QML types.
import Brivel.Ui
import QtQuick
import QtQuick.Layouts
import Brivel.Ui

// The program's one button: primary (filled with the accent), secondary (outlined) or quiet
// (text only); compact buttons fit their label, the others take all the width they are given.
Item {
    id: button

    property string text
    property string kind: "primary"
    property bool compact: false
    property bool tall: false
    readonly property bool pressed: area.pressed
    signal clicked()

    implicitWidth: label.implicitWidth + 2 * (compact ? 14 : 16)
    implicitHeight: compact ? 32 : (tall ? 50 : 44)
    height: implicitHeight
    Layout.fillWidth: !compact
    Layout.preferredHeight: implicitHeight

    opacity: area.pressed ? 0.75 : 1
    Behavior on opacity {
        // Ease-out over 0.12 s, both ways.
        NumberAnimation { duration: 120; easing.type: Easing.Bezier; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1] }
    }

    Accessible.role: Accessible.Button
    Accessible.name: text
    // A disabled button takes no press from assistive technology either.
    Accessible.onPressAction: if (button.enabled) button.clicked()

    Rectangle {
        objectName: "buttonBackground"
        anchors.fill: parent
        radius: button.compact ? 9 : 12
        color: button.kind === "primary" ? Palette.accent : "transparent"
        border.width: button.kind === "secondary" ? 1 : 0
        border.color: Palette.border
    }

    Text {
        id: label
        anchors.centerIn: parent
        width: Math.min(implicitWidth, button.width - 2 * (button.compact ? 14 : 16))
        text: button.text
        font.family: "Plus Jakarta Sans"
        font.weight: Font.DemiBold
        font.pixelSize: 15
        maximumLineCount: 1
        elide: Text.ElideRight
        horizontalAlignment: Text.AlignHCenter
        color: button.kind === "primary" ? Palette.onAccent : button.kind === "secondary" ? Palette.text : Palette.secondary
    }

    // The whole frame takes the press, not only the label.
    MouseArea {
        id: area
        anchors.fill: parent
        onClicked: button.clicked()
    }
}
