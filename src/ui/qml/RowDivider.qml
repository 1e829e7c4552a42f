// Brivel.Ui first and last: our Palette, Row and Switch win over Qt's (see BrivelButton).
import Brivel.Ui
import QtQuick
import QtQuick.Layouts
import Brivel.Ui

// A 1-px line between rows, as wide as it is allowed.
Rectangle {
    implicitHeight: 1
    height: 1
    Layout.fillWidth: true
    Layout.preferredHeight: 1
    color: Palette.border
}
