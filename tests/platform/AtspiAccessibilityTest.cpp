#include <gtest/gtest.h>

#include <atspi/atspi.h>
#include <gio/gio.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "platform/linux/atspi/AtspiAccessibility.hpp"
#include "platform/Services.hpp"
#include "support/desktop/TextFieldApp.hpp"

namespace brivel {
namespace {

using namespace std::chrono_literals;
using Role = FocusedElement::Role;

// GTK 3 gives its entries the text role, other toolkits the entry role.
bool isEntry(const std::optional<FocusedElement>& e) { return e && (e->role == Role::entry || e->role == Role::text); }

// A connection of our own to the accessibility bus; none when there is no bus. Made while
// `context` is the thread's default, so that its signals are dispatched there.
GDBusConnection* connectToAccessibilityBus(GMainContext* context = nullptr) {
    GError* error = nullptr;
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!session) return g_clear_error(&error), nullptr;
    GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                  "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(session);
    if (!reply) return g_clear_error(&error), nullptr;
    const gchar* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    if (context) g_main_context_push_thread_default(context);
    GDBusConnection* a11y = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (context) g_main_context_pop_thread_default(context);
    g_variant_unref(reply);
    g_clear_error(&error);
    return a11y;
}

// The bus daemon's queue for one connection of the accessibility bus, in bytes, asked over a
// connection of our own; nothing when the daemon does not tell.
std::optional<std::uint64_t> queuedInDaemon(const char* uniqueName) {
    GDBusConnection* a11y = connectToAccessibilityBus();
    if (!a11y) return std::nullopt;
    GError* error = nullptr;
    GVariant* stats = g_dbus_connection_call_sync(
        a11y, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Debug.Stats",
        "GetConnectionStats", g_variant_new("(s)", uniqueName), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, &error);
    g_object_unref(a11y);
    if (!stats) return g_clear_error(&error), std::nullopt;
    GVariant* dictionary = g_variant_get_child_value(stats, 0);
    guint32 bytes = 0;
    const bool found = g_variant_lookup(dictionary, "OutgoingBytes", "u", &bytes);
    g_variant_unref(dictionary);
    g_variant_unref(stats);
    if (!found) return std::nullopt;
    return bytes;
}

// The applications' object events on the accessibility bus (focus, state, children), heard on
// a connection of our own: what the accessibility under test hears too.
class ObjectEvents {
public:
    ObjectEvents() : context_(g_main_context_new()), bus_(connectToAccessibilityBus(context_)) {
        if (!bus_) return;
        g_main_context_push_thread_default(context_);
        subscription_ = g_dbus_connection_signal_subscribe(
            bus_, nullptr, "org.a11y.atspi.Event.Object", nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer heard) {
                ++*static_cast<std::uint64_t*>(heard);
            },
            &heard_, nullptr);
        g_main_context_pop_thread_default(context_);
        settle();
    }
    ~ObjectEvents() {
        if (bus_) {
            g_dbus_connection_signal_unsubscribe(bus_, subscription_);
            g_object_unref(bus_);
        }
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_unref(context_);
    }
    ObjectEvents(const ObjectEvents&) = delete;
    ObjectEvents& operator=(const ObjectEvents&) = delete;

    // Waits for the next event, or `limit`. Once one has come, the bus has passed it on to every
    // listener: a round trip through the daemon after it means it was written to theirs as well.
    void waitNext(std::chrono::milliseconds limit) {
        if (!bus_) return;
        const std::uint64_t before = heard_;
        bool late = false;
        GSource* timer = g_timeout_source_new(guint(limit.count()));
        g_source_set_callback(
            timer, [](gpointer flag) { return *static_cast<bool*>(flag) = true, G_SOURCE_REMOVE; }, &late, nullptr);
        g_source_attach(timer, context_);
        while (heard_ == before && !late) g_main_context_iteration(context_, TRUE);
        g_source_destroy(timer);
        g_source_unref(timer);
        settle();
    }

private:
    // A round trip to the daemon: everything it routed before has been written out.
    void settle() {
        GVariant* id = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (id) g_variant_unref(id);
    }

    GMainContext* context_;
    GDBusConnection* bus_;
    guint subscription_ = 0;
    std::uint64_t heard_ = 0;
};

// The registry passes focus changes on asynchronously: ask again after each object event. The
// accessibility also searches for a focus no event has named every 2 s, so it is asked at least
// that often.
std::optional<FocusedElement> focusWhen(Accessibility& accessibility,
                                        const std::function<bool(const std::optional<FocusedElement>&)>& matches) {
    ObjectEvents events;
    std::optional<FocusedElement> element;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (true) {
        element = accessibility.focusedElement();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (matches(element) || left.count() <= 0) return element;
        events.waitNext(std::min<std::chrono::milliseconds>(left, 2s));
    }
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
