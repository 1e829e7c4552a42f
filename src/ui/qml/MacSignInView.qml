// Brivel.Ui first and last: our Palette, Row and Switch win over Qt's (see BrivelButton).
import Brivel.Ui
import QtQuick
import Brivel.Ui

// Stands in for the sign-in view until it is written.
Item {
    objectName: "macSignInView"
}
