import Brivel.Ui
import QtQuick

// Stand-in for the menu panel's content until the real one lands; its Quit sits where the real
// one does (bottom right, 90 wide, 16 from the edges).
Rectangle { width: 340; height: 120; color: Palette.background; Rectangle { objectName: "quit"; width: 90; height: 32; radius: 8; anchors { right: parent.right; bottom: parent.bottom; margins: 16 } color: Palette.surface; border.color: Palette.border; Text { anchors.centerIn: parent; text: "Quit"; color: Palette.text } MouseArea { anchors.fill: parent; onClicked: Qt.quit() } } }
