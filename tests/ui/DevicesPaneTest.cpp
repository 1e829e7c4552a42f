/*
 * Tests the devices pane at two levels: the model's per-device status line and symbol as pure
 * functions, the row list DevicesModel builds from the account snapshot, and the QML pane's Remove
 * flow against the test host's scripted server. The fixture pins the locale to US English for each
 * test and restores the system locale afterwards. signInWithPhones puts two devices on the server
 * only, and showPaneWithPhones waits until the pane's own refresh has brought them in, so tests
 * start from a filled list.
 */
#include <gtest/gtest.h>

#include <QLocale>

#include <chrono>
#include <memory>

#include "PanesTesting.hpp"
#include "base/Json.hpp"
#include "support/ui/UiTestHost.hpp"
#include "support/ui/UiWaits.hpp"
#include "ui/panes/DevicesModel.hpp"
#include "ui/panes/RelativeDate.hpp"

namespace brivel::ui {
namespace {

constexpr const char* email = "ada@example.com";

// Wall-clock seconds since the epoch as a double, so device ages can be set relative to the moment
// a test runs.
double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Builds a device with the same fixed public key each time; lastSeen is kept in milliseconds, so
// 2.5 hours ago becomes (now − 9000) × 1000.
AccountDevice device(std::string id, std::string name, AccountDevice::Platform platform, bool online,
                     double lastSeenSeconds) {
    AccountDevice d;
    d.id = std::move(id);
    d.name = std::move(name);
    d.platform = platform;
    d.publicKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    d.online = online;
    d.lastSeen = lastSeenSeconds * 1000;
    return d;
}

class DevicesPaneTest : public ::testing::Test {
protected:
    // Relative dates such as "Seen 2 hours ago" depend on the default locale, so it is fixed here,
    // and TearDown resets it so later tests see the system locale.
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    void TearDown() override { QLocale::setDefault(QLocale::system()); }

    // Signs in and puts an iPad and an iPhone on the account, on the server only: the store
    // learns of them from the next refresh.
    void signInWithPhones() {
        host.signIn(email);
        host.server.addDevice(email, pad);
        host.server.addDevice(email, phone);
    }

    // The pane, once its own refresh on showing has brought the two phones.
    std::unique_ptr<QQuickView> showPaneWithPhones() {
        signInWithPhones();
        auto view = test::panes::showPane("DevicesPane");
        // EXPECT rather than ASSERT because gtest's ASSERT macros need a void function; a timeout
        // is recorded and the view is still returned.
        EXPECT_TRUE(test::processEventsUntil([&] { return test::panes::visibleNamed(*view, "remove-iphone-1"); }));
        return view;
    }

    // Computed when the fixture is built, so both ages are relative to each test's start: the iPad
    // offline for 2.5 hours, the iPhone online now.
    const AccountDevice pad =
        device("ipad-1", "Ada’s iPad", AccountDevice::Platform::ipad, false, nowSeconds() - 2.5 * 3600);
    const AccountDevice phone = device("iphone-1", "Ada’s iPhone", AccountDevice::Platform::iphone, true, nowSeconds());
    test::UiTestHost host;
};

TEST_F(DevicesPaneTest, StatusLinePerDevice) {
    // Taken once so every case measures from the same instant.
    const double now = nowSeconds();
    struct Case {
        AccountDevice device;
        const char* status;
        const char* symbol;
    } cases[] = {
        // This computer, whatever the server says of it.
        {device("me", "Studio", AccountDevice::Platform::mac, false, 0), "This Mac", "laptopcomputer"},
        {device("me", "Studio", AccountDevice::Platform::mac, true, now), "This Mac", "laptopcomputer"},
        {device("other-mac", "Office", AccountDevice::Platform::mac, true, 0), "Online", "laptopcomputer"},
        {device("phone", "Phone", AccountDevice::Platform::iphone, true, now - 86400 * 3), "Online", "iphone"},
        {device("pad", "Pad", AccountDevice::Platform::ipad, false, now - 2.5 * 3600), "Seen 2 hours ago", "ipad"},
        {device("pad", "Pad", AccountDevice::Platform::ipad, false, now - 30 * 3600), "Seen yesterday", "ipad"},
    };
    // The current device's id is "me": it reads "This Mac" whatever its online flag, an online
    // device reads "Online" even if last seen three days ago, and offline ones get a relative age.
    // The id is printed on failure.
    for (const auto& c : cases) {
        EXPECT_EQ(DevicesModel::statusLine(c.device, "me").toStdString(), c.status) << c.device.id;
        EXPECT_EQ(DevicesModel::symbolName(c.device.platform).toStdString(), c.symbol) << c.device.id;
    }
}

// The server's bookkeeping counts every device it saw as online: its reply is scripted to say
// this computer and the iPad are offline.
TEST_F(DevicesPaneTest, ListsTheSnapshotsDevicesInItsOrder) {
    signInWithPhones();
    // The signed-in snapshot already holds this computer as device 0; it is marked offline and the
    // two others appended, and the GET reply is scripted so refresh returns exactly this list in
    // this order.
    AccountSnapshot snapshot = *host.account->snapshot();
    snapshot.devices.at(0).online = false;
    snapshot.devices.push_back(pad);
    snapshot.devices.push_back(phone);
    host.server.script("GET /api/account", 200, json::dump(snapshot.toJson()));
    DevicesModel model;
    model.refresh();
    // refresh answers asynchronously, so the rows are read only once all three have arrived.
    ASSERT_TRUE(test::processEventsUntil([&] { return model.devices().size() == 3; }));
    const auto devices = model.devices();
    ASSERT_EQ(devices.size(), 3);
    const auto mac = devices[0].toMap();
    EXPECT_EQ(mac["id"].toString().toStdString(), host.account->deviceID());
    EXPECT_EQ(mac["status"].toString(), "This Mac");  // the server reports it offline
    EXPECT_EQ(mac["symbol"].toString(), "laptopcomputer");
    EXPECT_TRUE(mac["thisMac"].toBool());
    const auto pad = devices[1].toMap();
    EXPECT_EQ(pad["name"].toString(), QStringLiteral("Ada’s iPad"));
    EXPECT_EQ(pad["status"].toString(), "Seen 2 hours ago");
    EXPECT_EQ(pad["symbol"].toString(), "ipad");
    EXPECT_FALSE(pad["thisMac"].toBool());
    EXPECT_FALSE(pad["online"].toBool());
    const auto phone = devices[2].toMap();
    EXPECT_EQ(phone["status"].toString(), "Online");
    EXPECT_TRUE(phone["online"].toBool());
}

// Without a sign-in there is no snapshot, so the model lists nothing and reports no error.
TEST_F(DevicesPaneTest, NoSnapshotNoRows) {
    DevicesModel model;
    EXPECT_TRUE(model.devices().isEmpty());
    EXPECT_FALSE(model.hasError());
}

// Remove sends the removal and the list follows the snapshot the server returns; this computer
// has no Remove.
TEST_F(DevicesPaneTest, RemoveTakesTheDeviceOffTheList) {
    auto view = showPaneWithPhones();
    // This computer's row exists, but its Remove button, named after the store's device id, is not
    // visible.
    const QString mine = QString::fromStdString("remove-" + host.account->deviceID());
    ASSERT_TRUE(test::panes::itemNamed(*view, QString::fromStdString("device-" + host.account->deviceID())));
    EXPECT_FALSE(test::panes::visibleNamed(*view, mine));
    EXPECT_TRUE(test::panes::visibleNamed(*view, "dot-ipad-1"));

    test::panes::clickOn(*view, "remove-ipad-1");
    // The row goes once the snapshot returned by the removal lacks it, leaving this computer and
    // the iPhone on the server.
    EXPECT_TRUE(test::processEventsUntil([&] { return !test::panes::itemNamed(*view, "device-ipad-1"); }));
    EXPECT_EQ(host.server.requests("DELETE /api/devices/ipad-1").size(), 1u);
    EXPECT_EQ(host.server.devices(email).size(), 2u);
    EXPECT_TRUE(test::panes::itemNamed(*view, "device-iphone-1"));
    EXPECT_FALSE(test::panes::visibleNamed(*view, "devicesBanner"));
}

// A refused removal shows the server's words until the banner is closed; Remove stays
// available and runs again.
TEST_F(DevicesPaneTest, RefusedRemovalShowsTheServersMessage) {
    auto view = showPaneWithPhones();
    const std::string message = "You can’t remove a device while it is in use.";
    // The second press below removes the device, so this scripted 409 answers only the first
    // request.
    host.server.script("DELETE /api/devices/ipad-1", 409, R"({"error":")" + message + R"("})");

    test::panes::clickOn(*view, "remove-ipad-1");
    ASSERT_TRUE(test::processEventsUntil([&] { return test::panes::visibleNamed(*view, "devicesBanner"); }));
    auto* banner = test::panes::itemNamed(*view, "devicesBanner");
    EXPECT_EQ(banner->property("text").toString().toStdString(), message);
    EXPECT_TRUE(test::panes::itemNamed(*view, "device-ipad-1"));
    // The banner's bar is the accent colour.
    auto* bar = banner->findChild<QQuickItem*>("bannerBar");
    ASSERT_TRUE(bar);
    // Samples the bar's centre and compares the colour exactly.
    EXPECT_EQ(test::panes::pixelIn(*view, bar, {bar->width() / 2, bar->height() / 2}), QColor(0xD2, 0x3F, 0x1A));

    test::panes::clickOn(*view, "bannerClose");
    EXPECT_TRUE(test::processEventsUntil([&] { return !test::panes::visibleNamed(*view, "devicesBanner"); }));

    test::panes::clickOn(*view, "remove-ipad-1");
    EXPECT_TRUE(test::processEventsUntil([&] { return !test::panes::itemNamed(*view, "device-ipad-1"); }));
    // Two requests reached the server: the refused one and the one that succeeded.
    EXPECT_EQ(host.server.requests("DELETE /api/devices/ipad-1").size(), 2u);
    EXPECT_FALSE(test::panes::visibleNamed(*view, "devicesBanner"));
}

}  // namespace
}  // namespace brivel::ui
