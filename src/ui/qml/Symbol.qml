// Brivel.Ui first and last: our Palette, Row and Switch win over Qt's (see BrivelButton).
import Brivel.Ui
import QtQuick
import Brivel.Ui

// An icon by its symbol name ("xmark", "gearshape", ...), tinted with `color`, `pixelSize` square.
SymbolPainter {
    property real pixelSize: 16
    color: Palette.text

    implicitWidth: pixelSize
    implicitHeight: pixelSize
    Accessible.ignored: true
}
