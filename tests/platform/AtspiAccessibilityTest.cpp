#include <gtest/gtest.h>

#include <atspi/atspi.h>
#include <gio/gio.h>
#include <sys/ioctl.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/linux/atspi/AtspiAccessibility.hpp"
#include "platform/Services.hpp"
#include "support/desktop/TextFieldApp.hpp"

namespace brivel {
namespace {

using namespace std::chrono_literals;
using Role = FocusedElement::Role;

// The registry learns of focus changes asynchronously: ask until the answer matches.
std::optional<FocusedElement> focusWhen(Accessibility& accessibility,
                                        const std::function<bool(const std::optional<FocusedElement>&)>& matches) {
    std::optional<FocusedElement> element;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        element = accessibility.focusedElement();
        if (matches(element)) return element;
        std::this_thread::sleep_for(50ms);
    }
    return element;
}

// GTK 3 gives its entries the text role, other toolkits the entry role.
bool isEntry(const std::optional<FocusedElement>& e) { return e && (e->role == Role::entry || e->role == Role::text); }

// The bus daemon's queue for one connection of the accessibility bus, in bytes, asked over a
// connection of our own; nothing when the daemon does not tell.
std::optional<std::uint64_t> queuedInDaemon(const char* uniqueName) {
    GError* error = nullptr;
    auto fail = [&error]() -> std::optional<std::uint64_t> {
        g_clear_error(&error);
        return std::nullopt;
    };
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!session) return fail();
    GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                  "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(session);
    if (!reply) return fail();
    const gchar* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    GDBusConnection* a11y = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_variant_unref(reply);
    if (!a11y) return fail();
    GVariant* stats = g_dbus_connection_call_sync(
        a11y, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Debug.Stats",
        "GetConnectionStats", g_variant_new("(s)", uniqueName), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, &error);
    g_object_unref(a11y);
    if (!stats) return fail();
    GVariant* dictionary = g_variant_get_child_value(stats, 0);
    guint32 bytes = 0;
    const bool found = g_variant_lookup(dictionary, "OutgoingBytes", "u", &bytes);
    g_variant_unref(dictionary);
    g_variant_unref(stats);
    if (!found) return std::nullopt;
    return bytes;
}

// What the accessibility bus holds for this process and it has not read: in its socket, and
// queued in the bus daemon behind it.
std::uint64_t unreadBusBytes() {
    DBusConnection* bus = atspi_get_a11y_bus();
    int fd = -1;
    if (!bus || !dbus_connection_get_unix_fd(bus, &fd)) return 0;
    int inSocket = 0;
    if (ioctl(fd, FIONREAD, &inSocket) != 0) inSocket = 0;
    return std::uint64_t(inSocket) + queuedInDaemon(dbus_bus_get_unique_name(bus)).value_or(0);
}

TEST(AtspiAccessibilityTest, FollowsTheFocusBetweenATextEntryAndAButton) {
    BRIVEL_REQUIRE_X();
    BRIVEL_REQUIRE_SERVICE("BRIVEL_TEST_ATSPI", "The test accessibility bus");
    auto accessibility = sharedAtspiAccessibility();
    ASSERT_TRUE(accessibility->isTrusted());

    test::TextFieldApp app;
    ASSERT_TRUE(app.waitReady());

    auto entry = focusWhen(*accessibility, isEntry);
    ASSERT_TRUE(isEntry(entry)) << (entry ? "focused role " + std::to_string(int(entry->role)) : "nothing focused");
    EXPECT_FALSE(entry->disabled);
    EXPECT_TRUE(entry->editableState);
    EXPECT_TRUE(entry->hasTextInterface);
    ASSERT_TRUE(entry->extents);
    // The window sits at (200, 300) on the root; the entry is inside it, in root pixels.
    EXPECT_GE(entry->extents->x, 200);
    EXPECT_GE(entry->extents->y, 300);
    EXPECT_LT(entry->extents->y, 300 + 120);
    EXPECT_GT(entry->extents->width, 0);
    EXPECT_GT(entry->extents->height, 0);

    ASSERT_TRUE(app.command("button"));
    auto button = focusWhen(*accessibility, [](const auto& e) { return e && e->role == Role::other; });
    ASSERT_TRUE(button && button->role == Role::other);

    ASSERT_TRUE(app.command("move 600 500"));
    ASSERT_TRUE(app.command("entry"));
    auto moved = focusWhen(*accessibility, [&](const std::optional<FocusedElement>& e) {
        return isEntry(e) && e->extents && e->extents->x >= 600 && e->extents->y >= 500;
    });
    ASSERT_TRUE(isEntry(moved));
    EXPECT_GE(moved->extents->x, 600);
}

TEST(AtspiAccessibilityTest, FocusEventsDoNotPileUpWhileNobodyAsks) {
    BRIVEL_REQUIRE_X();
    BRIVEL_REQUIRE_SERVICE("BRIVEL_TEST_ATSPI", "The test accessibility bus");
    auto accessibility = sharedAtspiAccessibility();
    test::TextFieldApp app;
    ASSERT_TRUE(app.waitReady());
    ASSERT_TRUE(isEntry(focusWhen(*accessibility, isEntry))) << "not following the focus yet";

    // A long spell between sessions, shortened: nobody asks while the focus moves 600 times,
    // each move a few hundred bytes of events for every listener.
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(app.command("button"));
        ASSERT_TRUE(app.command("entry"));
    }
    EXPECT_LT(unreadBusBytes(), 64u * 1024) << "the focus events wait in the bus for the next session";

    // The next session still sees where the focus is.
    ASSERT_TRUE(app.command("button"));
    const auto button = focusWhen(*accessibility, [](const auto& e) { return e && e->role == Role::other; });
    EXPECT_TRUE(button && button->role == Role::other);
}

}  // namespace
}  // namespace brivel
