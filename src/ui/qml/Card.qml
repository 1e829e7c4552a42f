// Brivel.Ui first and last: our Palette, Row and Switch win over Qt's (see BrivelButton).
import Brivel.Ui
import QtQuick
import QtQuick.Layouts
import Brivel.Ui

// A raised panel: its content, as wide as the card allows, inset by `padding`, on a rounded
// surface with a 1-px outline.
Item {
    id: card

    property real padding: 16
    default property alias content: box.data

    implicitWidth: box.implicitWidth + 2 * padding
    implicitHeight: box.implicitHeight + 2 * padding
    Layout.fillWidth: true

    Rectangle {
        objectName: "cardBackground"
        anchors.fill: parent
        radius: 14
        color: Palette.surface
        border.width: 1
        border.color: Palette.border
    }

    Item {
        id: box
        x: card.padding
        y: card.padding
        width: card.width - 2 * card.padding
        height: implicitHeight
        implicitWidth: {
            let widest = 0
            for (let i = 0; i < children.length; ++i) widest = Math.max(widest, children[i].implicitWidth)
            return widest
        }
        implicitHeight: childrenRect.y + childrenRect.height
        // Every piece of content takes the card's inner width.
        onChildrenChanged: {
            for (let i = 0; i < children.length; ++i) children[i].width = Qt.binding(() => box.width)
        }
    }
}
