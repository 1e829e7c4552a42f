// Brivel.Ui first and last: our Palette, Row and Switch win over Qt's (see BrivelButton).
import Brivel.Ui
import QtQuick
import Brivel.Ui

// The main window's content: the sign-in view until the computer is signed in, then the sidebar
// layout, cross-fading between them. Each is made afresh when it comes in.
Item {
    id: root
    objectName: "mainWindow"

    MainWindowModel {
        id: windowModel
        objectName: "mainWindowModel"
    }

    Rectangle {
        anchors.fill: parent
        color: Palette.background
    }

    Loader {
        id: signIn
        objectName: "signInLayer"
        anchors.fill: parent
        opacity: windowModel.signedIn ? 0 : 1
        active: !windowModel.signedIn || opacity > 0
        enabled: !windowModel.signedIn
        visible: opacity > 0
        Behavior on opacity {
            NumberAnimation { duration: 250; easing.type: Easing.InOutQuad }
        }
        sourceComponent: Component {
            MacSignInView {}
        }
    }

    Loader {
        id: signedIn
        objectName: "signedInLayer"
        anchors.fill: parent
        opacity: windowModel.signedIn ? 1 : 0
        active: windowModel.signedIn || opacity > 0
        enabled: windowModel.signedIn
        visible: opacity > 0
        Behavior on opacity {
            NumberAnimation { duration: 250; easing.type: Easing.InOutQuad }
        }
        sourceComponent: Component {
            SignedInView {
                model: windowModel
            }
        }
    }
}
