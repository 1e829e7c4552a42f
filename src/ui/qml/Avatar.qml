// Brivel.Ui first and last: our Palette, Row and Switch win over Qt's (see BrivelButton).
import Brivel.Ui
import QtQuick
import Brivel.Ui

// The user's initials on an accent circle; decoration only, so hidden from assistive technology.
Rectangle {
    id: avatar

    property string initials
    property real size: 30

    implicitWidth: size
    implicitHeight: size
    width: size
    height: size
    radius: size / 2
    color: Palette.accent
    Accessible.ignored: true

    Text {
        objectName: "avatarInitials"
        anchors.centerIn: parent
        // Initials that do not fit shrink until they take at most 0.8 of the circle's width.
        width: avatar.size * 0.8
        height: avatar.size * 0.8
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        text: avatar.initials
        font.family: "Plus Jakarta Sans"
        font.weight: Font.Bold
        font.pixelSize: avatar.size > 48 ? 18 : 12
        fontSizeMode: Text.HorizontalFit
        minimumPixelSize: 1
        maximumLineCount: 1
        color: Palette.onAccent
    }
}
