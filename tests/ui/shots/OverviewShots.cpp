// The overview pane and the tray panel in the states a user meets, for review by eye.
#include <QQuickItem>

#include <functional>
#include <map>
#include <string>

#include "support/ui/Screenshots.hpp"
#include "support/ui/UiRender.hpp"
#include "support/ui/UiWaits.hpp"

namespace brivel::test {
namespace {

SessionSnapshot snap(std::string viewer, TransportKind transport, SessionMode mode, bool audio, double mbps) {
    SessionSnapshot s;
    s.viewerName = std::move(viewer);
    s.transport = transport;
    s.mode = mode;
    s.audio = audio;
    s.fps = 60;
    s.mbps = mbps;
    return s;
}

HostPair pair(std::string id, std::string name) {
    HostPair p;
    p.pairID = std::move(id);
    p.viewerName = std::move(name);
    return p;
}

// Signed in, both permissions, one paired phone reachable over the network and the relay.
void ready(UiTestHost& h) {
    h.signIn();
    h.host->pairs.set({pair("A", "Ann’s iPhone"), pair("B", "Studio iPad")});
    h.host->lanReady.set(true);
    h.host->relayOnline.set(2);
}

void oneSession(UiTestHost& h) {
    ready(h);
    h.host->sessions.set({{"A", snap("Ann’s iPhone", TransportKind::lan, SessionMode::view, true, 12.34)}});
}

void threeSessions(UiTestHost& h) {
    ready(h);
    auto pad = snap("Studio iPad", TransportKind::usb, SessionMode::control, false, 38.2);
    pad.isVirtual = true;
    auto lost = snap("Bob’s iPhone", TransportKind::relay, SessionMode::view, true, 2.5);
    lost.connected = false;
    h.host->sessions.set({{"A", snap("Ann’s iPhone", TransportKind::lan, SessionMode::control, true, 12.34)},
                          {"B", pad},
                          {"C", lost}});
    h.host->readyPhones.set({{reinterpret_cast<HostController::ChannelID>(16), {"Studio iPad", TransportKind::usb}}});
    h.host->usbPhones.set(1);
}

void missingPermissions(UiTestHost& h) {
    ready(h);
    h.host->inputAccess.set(false);
}

void nothingPaired(UiTestHost& h) {
    h.signIn();
    h.host->lanReady.set(true);
}

void signedOut(UiTestHost& h) { h.host->lanReady.set(true); }

// Draws `item` (QML of one view) on the backdrop at `width`, as tall as it wants to be.
QImage render(const char* item, int width, int inset, int top) {
    const QByteArray source = QByteArray("import Brivel.Ui\nimport QtQuick\nimport Brivel.Ui\n"
                                         "Rectangle { color: Palette.background\n") +
                              item + " { objectName: \"shown\"; x: " + QByteArray::number(inset) +
                              "; y: " + QByteArray::number(top) + "; width: " + QByteArray::number(width) + " } }";
    auto view = showQml(source, QSize(width + 2 * inset, 1200));
    auto* shown = qobject_cast<QQuickItem*>(findInScene(*view, "shown"));
    if (!shown) throw std::runtime_error("the view is missing");
    processEventsUntil([] { return false; }, 0.05);
    view->resize(width + 2 * inset, int(shown->implicitHeight()) + 2 * top);
    return grab(*view);
}

// The pane as the window's detail area pads it, the panel bare.
void both(const std::string& name, std::function<void(UiTestHost&)> state, bool pane = true) {
    static std::vector<RegisterScreenshot> registered;
    if (pane)
        registered.emplace_back("overview-" + name, [state](UiTestHost& h) {
            state(h);
            return render("OverviewPane", 560, 32, 40);
        });
    registered.emplace_back("menu-" + name, [state](UiTestHost& h) {
        state(h);
        return render("MenuView", 340, 0, 0);
    });
}

const bool registeredAll = [] {
    both("ready", ready);
    both("one-session", oneSession);
    both("three-sessions", threeSessions);
    both("missing-permissions", missingPermissions);
    both("nothing-paired", nothingPaired);
    both("signed-out", signedOut, false);  // the window shows the sign-in view instead
    return true;
}();

}  // namespace
}  // namespace brivel::test
