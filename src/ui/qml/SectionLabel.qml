// Brivel.Ui first and last: our Palette, Row and Switch win over Qt's (see BrivelButton).
import Brivel.Ui
import QtQuick
import QtQuick.Layouts
import Brivel.Ui

// The caption over a group of cards, shown as given.
Text {
    Layout.fillWidth: true
    leftPadding: 4
    rightPadding: 4
    font.family: "Plus Jakarta Sans"
    font.weight: Font.DemiBold
    font.pixelSize: 12
    color: Palette.secondary
    maximumLineCount: 1
    elide: Text.ElideRight
}
