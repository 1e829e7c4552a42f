// The overlays on the test X server: the whole screen with two sessions, and the pill in its
// states, each over a desktop in the appearance's background colour.
#include <QGuiApplication>
#include <QQuickView>
#include <QScreen>

#include <memory>
#include <stdexcept>

#include "support/desktop/FakeDisplays.hpp"
#include "support/ui/Screenshots.hpp"
#include "support/ui/UiRender.hpp"
#include "support/ui/UiWaits.hpp"
#include "ui/overlay/X11ControlOverlay.hpp"

namespace brivel::test {
namespace {

SessionSnapshot session(const char* viewer, SessionMode mode, TransportKind transport, bool connected, bool audio) {
    SessionSnapshot s;
    s.viewerName = viewer;
    s.mode = mode;
    s.transport = transport;
    s.connected = connected;
    s.audio = audio;
    s.displayID = 1;  // the fake displays' main monitor, where the test server's is
    return s;
}

// A desktop under the overlays: the main monitor in the background colour with a window on it.
std::unique_ptr<QQuickView> desktop() {
    auto view = showQml(R"(
        import Brivel.Ui
        import QtQuick
        Rectangle {
            color: Palette.background
            Rectangle {
                x: 360; y: 200; width: 1200; height: 700; radius: 12
                color: Palette.surface
                border.color: Palette.border
            }
        })",
                        QSize(1920, 1080));
    view->setFlags(Qt::Window | Qt::FramelessWindowHint);
    view->setPosition(0, 0);
    return view;
}

std::shared_ptr<ui::X11ControlOverlay> overlayOn(UiTestHost& host, const SessionSnapshot& snapshot, int slot) {
    auto overlay = ui::X11ControlOverlay::create(FakeDisplays::single(), host.main);
    overlay->setSlot(slot);
    overlay->show(snapshot);
    if (!overlay->pill()) throw std::runtime_error("overlays need the X server (DISPLAY)");
    if (!processEventsUntil([&] { return overlay->pill()->isExposed(); })) throw std::runtime_error("no pill");
    return overlay;
}

QImage screen(const QRect& area) {
    processEventsUntil([] { return false; }, 0.3);  // drawn and pushed to the server
    return QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
}

const RegisterScreenshot wholeScreen("overlay-screen", [](UiTestHost& host) {
    auto below = desktop();
    auto first = overlayOn(host, session("Pat’s iPhone", SessionMode::control, TransportKind::usb, true, true), 0);
    auto second = overlayOn(host, session("Sam’s iPad", SessionMode::view, TransportKind::lan, true, false), 1);
    return screen(QRect(0, 0, 3200, 1200));
});

void registerPill(const char* name, SessionSnapshot snapshot) {
    RegisterScreenshot(name, [snapshot](UiTestHost& host) {
        auto below = desktop();
        auto overlay = overlayOn(host, snapshot, 0);
        return screen(overlay->pill()->geometry().adjusted(-16, -10, 16, 10));
    });
}

const bool pills = [] {
    registerPill("overlay-pill-control", session("Pat’s iPhone", SessionMode::control, TransportKind::usb, true, true));
    registerPill("overlay-pill-view", session("Pat’s iPhone", SessionMode::view, TransportKind::lan, true, false));
    registerPill("overlay-pill-internet", session("Pat’s iPhone", SessionMode::view, TransportKind::relay, true, false));
    registerPill("overlay-pill-reconnecting", session("Pat’s iPhone", SessionMode::control, TransportKind::relay, false, true));
    return true;
}();

}  // namespace
}  // namespace brivel::test
