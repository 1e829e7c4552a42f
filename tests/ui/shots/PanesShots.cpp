// The devices, account and settings panes with data, with an error banner, and the account
// deletion sheet.
#include <chrono>

#include "../PanesTesting.hpp"
#include "base/Json.hpp"
#include "support/ui/Screenshots.hpp"

namespace brivel::test {
namespace {

constexpr const char* email = "ada@example.com";

// Returns the current Unix time in seconds, less `seconds`; for example `secondsAgo(2.5 * 3600)`
// is now minus 9000 seconds.
double secondsAgo(double seconds) {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - seconds;
}

AccountDevice device(const char* id, const char* name, AccountDevice::Platform platform, bool online,
                     double lastSeen) {
    AccountDevice device;
    device.id = id;
    device.name = name;
    device.platform = platform;
    device.publicKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    device.online = online;
    // `lastSeen` arrives in seconds and is stored in milliseconds, so 9000 seconds ago becomes the
    // epoch seconds times 1000.
    device.lastSeen = lastSeen * 1000;
    return device;
}

// This computer, an online iPhone, an iPad seen hours ago and another Mac seen yesterday. The
// loopback server counts every device it knows as online, so its account reply is scripted.
std::unique_ptr<QQuickView> devicesPane(UiTestHost& host) {
    host.signIn(email, "Ada Lovelace");
    // The snapshot starts from what sign-in produced, so its first device is the one this computer
    // registered.
    AccountSnapshot snapshot = *host.account->snapshot();
    // `at(0)` throws if sign-in left the account with no devices.
    snapshot.devices.at(0).online = false;
    for (const auto& other : {
             device("iphone-1", "Ada’s iPhone", AccountDevice::Platform::iphone, true, secondsAgo(0)),
             device("ipad-1", "Ada’s iPad", AccountDevice::Platform::ipad, false, secondsAgo(2.5 * 3600)),
             device("mac-2", "Office iMac", AccountDevice::Platform::mac, false, secondsAgo(30 * 3600)),
         }) {
        // Each extra device goes both to the server and into the scripted snapshot, so the two
        // lists agree.
        host.server.addDevice(email, other);
        snapshot.devices.push_back(other);
    }
    // The scripted reply takes the place of the server's own account reply, keeping the offline
    // states set above.
    host.server.script("GET /api/account", 200, json::dump(snapshot.toJson()), true);
    auto view = panes::showPane("DevicesPane");
    // Waits for the row of `mac-2`, the last device added, so the grab sees the whole list.
    processEventsUntil([&] { return panes::itemNamed(*view, "device-mac-2"); });
    return view;
}

std::unique_ptr<QQuickView> accountPane(UiTestHost& host) {
    host.signIn(email, "Ada Lovelace");
    auto view = panes::showPane("AccountPane");
    auto* input = panes::itemNamed(*view, "fieldInput");
    // `input` is looked up once; if it is null, the predicate stays false until the wait ends.
    processEventsUntil([&] { return input && input->hasActiveFocus(); });
    return view;
}

const RegisterScreenshot devices("devices-pane", [](UiTestHost& host) {
    auto view = devicesPane(host);
    return grab(*view);
});

const RegisterScreenshot devicesError("devices-pane-error", [](UiTestHost& host) {
    auto view = devicesPane(host);
    // The 409 reply is scripted before the click, so the removal request gets this error and the
    // banner shows it.
    host.server.script("DELETE /api/devices/ipad-1", 409,
                       R"({"error":"You can’t remove a device while it is in use. End its session first, then try again."})");
    panes::clickOn(*view, "remove-ipad-1");
    processEventsUntil([&] { return panes::visibleNamed(*view, "devicesBanner"); });
    return grab(*view);
});

const RegisterScreenshot account("account-pane", [](UiTestHost& host) {
    auto view = accountPane(host);
    return grab(*view);
});

const RegisterScreenshot accountError("account-pane-error", [](UiTestHost& host) {
    auto view = accountPane(host);
    // A 400 reply to the save fills the account banner with the server's message.
    host.server.script("PATCH /api/account", 400, R"({"error":"Names can’t be longer than 60 characters."})");
    panes::clickOn(*view, "saveButton");
    processEventsUntil([&] { return panes::visibleNamed(*view, "accountBanner"); });
    return grab(*view);
});

const RegisterScreenshot accountDelete("account-delete-sheet", [](UiTestHost& host) {
    auto view = accountPane(host);
    panes::clickOn(*view, "deleteButton");
    // The confirm button becoming visible means the sheet is open, but it may still be fading in.
    processEventsUntil([&] { return panes::visibleNamed(*view, "confirmDeleteButton"); });
    processEventsUntil([] { return false; }, 0.3);  // the sheet's fade
    return grab(*view);
});

const RegisterScreenshot settings("settings-pane", [](UiTestHost& host) {
    // Both the login item and the host are set, so the launch-at-login setting reads as on.
    host.loginItem->enabled = true;
    host.host->setLaunchAtLogin(true);
    auto view = panes::showPane("SettingsPane");
    return grab(*view);
});

}  // namespace
}  // namespace brivel::test
