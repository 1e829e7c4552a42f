// Brivel.Ui first and last: our Palette, Row and Switch win over Qt's (see BrivelButton).
import Brivel.Ui
import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Brivel.Ui

// A labelled one-line text field. It takes the keyboard focus by itself 0.2 s after it appears,
// and Return submits once per press (a held key's repeats do not submit again).
Item {
    id: root

    property string label
    property alias text: input.text
    property string prompt
    readonly property bool focused: input.activeFocus
    signal submit()

    implicitWidth: caption.implicitWidth
    implicitHeight: column.implicitHeight
    Layout.fillWidth: true

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 6

        Text {
            id: caption
            objectName: "fieldLabel"
            Layout.fillWidth: true
            text: root.label
            font.family: "Plus Jakarta Sans"
            font.weight: Font.DemiBold
            font.pixelSize: 12
            color: Palette.secondary
        }

        Rectangle {
            objectName: "fieldBox"
            Layout.fillWidth: true
            Layout.preferredHeight: 40
            radius: 10
            color: Palette.surface
            border.width: input.activeFocus ? 2 : 1
            border.color: input.activeFocus ? Palette.accent : Palette.border

            TextInput {
                id: input
                objectName: "fieldInput"
                anchors.fill: parent
                leftPadding: 12
                rightPadding: 12
                verticalAlignment: TextInput.AlignVCenter
                font.family: "Plus Jakarta Sans"
                font.weight: Font.Normal
                font.pixelSize: 15
                color: Palette.text
                selectionColor: Palette.accent
                selectedTextColor: Palette.onAccent
                selectByMouse: true
                clip: true
                Accessible.name: root.label

                Keys.onReturnPressed: (event) => root.returnPressed(event)
                Keys.onEnterPressed: (event) => root.returnPressed(event)
            }

            Text {
                objectName: "fieldPrompt"
                anchors.fill: parent
                leftPadding: 12
                rightPadding: 12
                verticalAlignment: Text.AlignVCenter
                visible: input.text.length === 0 && input.preeditText.length === 0
                text: root.prompt
                font: input.font
                color: Palette.idle
                elide: Text.ElideRight
            }
        }
    }

    function returnPressed(event) {
        event.accepted = true
        if (!event.isAutoRepeat) root.submit()
    }

    // A sheet or other popup that opened within the delay keeps the focus it took: the keys the
    // user types, and Escape, are meant for it, not for the field behind it.
    Timer {
        objectName: "focusTimer"
        interval: 200
        running: true
        onTriggered: if (!root.popupHoldsFocus()) input.forceActiveFocus()
    }

    function popupHoldsFocus() {
        const overlay = T.Overlay.overlay
        return overlay !== null && root.within(Window.activeFocusItem, overlay) && !root.within(input, overlay)
    }

    function within(item, ancestor) {
        for (let at = item; at; at = at.parent)
            if (at === ancestor) return true
        return false
    }
}
