// Brivel.Ui last: the later import wins a name both have (see BrivelButton).
import QtQuick
import Brivel.Ui

// Stands in for the sign-in view until it is written.
Item {
    objectName: "macSignInView"
}
