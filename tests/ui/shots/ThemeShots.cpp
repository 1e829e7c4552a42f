// The theme's pieces side by side in their states, for review by eye.
#include <QQuickItem>

#include "support/ui/Screenshots.hpp"
#include "support/ui/UiRender.hpp"
#include "support/ui/UiWaits.hpp"

namespace brivel::test {
namespace {

// The host is not used to set up any state here: every piece takes its values from literals in the
// QML and from the Palette, so only the appearance that the runner sets on the host before
// rendering changes the picture.
const RegisterScreenshot gallery("theme-gallery", [](UiTestHost&) {
    // There are two columns, at x 24 and 396 and 340 and 360 wide; the right one ends at 396 + 360
    // = 756, which leaves the same 24 margin inside the 780 width. The left column has each button
    // kind, plain, tall, compact and disabled; both switch states; all four combinations of active
    // and pulsing dots; an empty and a filled field; a banner long enough to wrap; avatars at two
    // sizes and with long initials; and a row of symbols. The right column shows rows with each
    // dot value and with none, a wrapping detail, and a row holding a button.
    auto view = showQml(R"(
import Brivel.Ui
import QtQuick
import QtQuick.Layouts
import Brivel.Ui

Rectangle {
    color: Palette.background

    ColumnLayout {
        x: 24; y: 24; width: 340; spacing: 12
        SectionLabel { text: "Buttons" }
        BrivelButton { text: "Primary"; kind: "primary" }
        BrivelButton { text: "Primary, tall"; kind: "primary"; tall: true }
        BrivelButton { text: "Secondary"; kind: "secondary" }
        BrivelButton { text: "Quiet"; kind: "quiet" }
        RowLayout {
            spacing: 10
            BrivelButton { text: "Allow"; compact: true }
            BrivelButton { text: "Compact tall"; compact: true; tall: true; kind: "secondary" }
            BrivelButton { text: "Quiet"; compact: true; kind: "quiet" }
            BrivelButton { text: "Off"; compact: true; enabled: false }
        }
        SectionLabel { text: "Switches and dots" }
        RowLayout {
            spacing: 16
            Switch { isOn: true }
            Switch { isOn: false }
            StatusDot { active: true; pulsing: false }
            StatusDot { active: false; pulsing: false }
            StatusDot { active: false; pulsing: true }
            StatusDot { active: true; pulsing: true }
        }
        SectionLabel { text: "Fields" }
        MacField { label: "Email"; prompt: "you@example.com" }
        MacField { label: "Code"; text: "123456"; prompt: "6 digits" }
        MacBanner { text: "The code has expired. Ask for a new one and enter it within ten minutes of receiving it." }
        RowLayout {
            spacing: 12
            Avatar { initials: "AL"; size: 30 }
            Avatar { initials: "AL"; size: 64 }
            Avatar { initials: "WMWMW"; size: 30 }
            Symbol { name: "display"; pixelSize: 15; color: Palette.secondary }
            Symbol { name: "ipad.and.iphone"; pixelSize: 15; color: Palette.secondary }
            Symbol { name: "person.crop.circle"; pixelSize: 15; color: Palette.secondary }
            Symbol { name: "gearshape"; pixelSize: 15; color: Palette.text }
            Symbol { name: "laptopcomputer"; pixelSize: 18; color: Palette.text }
            Symbol { name: "arrow.clockwise"; pixelSize: 18; color: Palette.secondary }
        }
    }

    ColumnLayout {
        x: 396; y: 24; width: 360; spacing: 12
        PaneHeader { title: "Ready"; detail: "Studio is waiting for your iPhone or iPad. Open Mirrova on it and pick this Mac." }
        SectionLabel { text: "How your devices can reach this Mac" }
        Card {
            padding: 16
            ColumnLayout {
                spacing: 10
                Row { dot: "on"; title: "Cable"; detail: "Ada’s iPhone is plugged in and ready" }
                RowDivider {}
                Row { dot: "off"; title: "Wi-Fi"; detail: "Starting…" }
                RowDivider {}
                Row { dot: "pulsing"; title: "Ada’s iPad is controlling this Mac"; detail: "Wi-Fi · sound on · 60 fps · 12.3 Mbps" }
                RowDivider {}
                Row { title: "No dot"; detail: "A detail long enough to wrap onto a second line and then to be cut off after that second line, which it is" }
                RowDivider {}
                Row { dot: "off"; title: "Screen Recording"; detail: "So your devices can see this screen"
                      BrivelButton { text: "Allow"; compact: true } }
            }
        }
        DevicesArt { Layout.maximumWidth: 320 }
    }
}
)",
                        QSize(780, 900));
    // The field's own focus comes 0.2 s after it appears; the picture shows it taken.
    processEventsUntil([] { return false; }, 0.4);
    // The wait's condition never holds, so it always runs events for the full 0.4 s, twice the
    // field's 0.2 s focus delay, before the grab.
    return grab(*view);
});

}  // namespace
}  // namespace brivel::test
