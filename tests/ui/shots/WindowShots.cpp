// The main window at its default size: signed out, and signed in with each pane selected, with a
// live session, a missing permission and the account offline.
#include <QQmlEngine>
#include <QQuickItem>
#include <QTest>

#include <functional>
#include <stdexcept>

#include "support/ui/Screenshots.hpp"
#include "support/ui/UiRender.hpp"
#include "support/ui/UiWaits.hpp"
#include "ui/window/MainWindowScene.hpp"

namespace brivel::test {
namespace {

// Opens the window over the host's state and selects `pane` (signed in) before the picture.
QImage window(UiTestHost& host, int pane, const std::function<void(UiTestHost&)>& state = {}) {
    QQmlEngine engine;
    ui::MainWindowScene scene(engine);
    if (state) state(host);
    scene.open();
    if (!QTest::qWaitForWindowExposed(scene.window(), 20000)) throw std::runtime_error("the window did not show");
    if (pane >= 0) {
        QQuickItem* view = nullptr;
        processEventsUntil([&] { return (view = findItem(scene.window()->contentItem(), "signedInView")); });
        if (!view) throw std::runtime_error("the signed-in layout did not show");
        view->setProperty("pane", pane);
    }
    processEventsUntil([] { return false; }, 0.5);  // the cross-fade and the pane settle
    return scene.window()->grabWindow();
}

void signedIn(UiTestHost& host) { host.signIn("ada@example.com", "Ada Lovelace"); }

const RegisterScreenshot signInShot("window-signed-out", [](UiTestHost& host) { return window(host, -1); });
const RegisterScreenshot overview("window-overview", [](UiTestHost& host) { return window(host, 0, signedIn); });
const RegisterScreenshot devices("window-devices", [](UiTestHost& host) { return window(host, 1, signedIn); });
const RegisterScreenshot account("window-account", [](UiTestHost& host) { return window(host, 2, signedIn); });
const RegisterScreenshot settings("window-settings", [](UiTestHost& host) { return window(host, 3, signedIn); });
const RegisterScreenshot live("window-live-session", [](UiTestHost& host) {
    return window(host, 0, [](UiTestHost& h) {
        signedIn(h);
        SessionSnapshot session;
        session.viewerName = "Ada’s iPad";
        h.host->sessions.set({{"pair-1", session}});
    });
});
const RegisterScreenshot permission("window-missing-permission", [](UiTestHost& host) {
    return window(host, 3, [](UiTestHost& h) {
        signedIn(h);
        h.host->inputAccess.set(false);
    });
});
const RegisterScreenshot offline("window-offline", [](UiTestHost& host) {
    return window(host, 0, [](UiTestHost& h) {
        signedIn(h);
        h.server.script("GET /api/account", 503, R"({"error":"maintenance"})");
        bool done = false;
        h.account->refresh([&](bool) { done = true; });
        processEventsUntil([&] { return done; });
    });
});

}  // namespace
}  // namespace brivel::test
