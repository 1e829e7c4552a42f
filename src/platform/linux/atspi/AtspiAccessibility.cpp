#include "platform/linux/atspi/AtspiAccessibility.hpp"

#include <atspi/atspi.h>
#include <gio/gio.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/Queue.hpp"

namespace brivel {

namespace {

using Role = FocusedElement::Role;

constexpr int kCallTimeoutMs = 150;
// Without a bus, connecting again costs a D-Bus round trip: not on every check.
constexpr double kReconnectSeconds = 5.0;
// How often the focused element is searched for while no focus event has named one.
constexpr double kSearchSeconds = 2.0;
// How long (in milliseconds) the set-up waits for the GUI loop to let go of the default context.
constexpr int kMaxAcquireTries = 200;
// Bounds the dispatch of a burst of queued events on one call.
constexpr int kMaxDispatchRounds = 256;
// How long the reader of the bus waits when the bus has bytes that no dispatch takes, so that
// such a state cannot spin it.
constexpr auto kStalledReadPause = std::chrono::milliseconds(100);

Role roleOf(AtspiRole role) {
    switch (role) {
        case ATSPI_ROLE_ENTRY:
        case ATSPI_ROLE_EDITBAR: return Role::entry;
        case ATSPI_ROLE_TEXT:
        case ATSPI_ROLE_PARAGRAPH: return Role::text;
        case ATSPI_ROLE_PASSWORD_TEXT: return Role::passwordText;
        case ATSPI_ROLE_TERMINAL: return Role::terminal;
        case ATSPI_ROLE_COMBO_BOX: return Role::comboBox;
        case ATSPI_ROLE_DOCUMENT_FRAME:
        case ATSPI_ROLE_DOCUMENT_WEB:
        case ATSPI_ROLE_DOCUMENT_TEXT:
        case ATSPI_ROLE_DOCUMENT_EMAIL: return Role::document;
        case ATSPI_ROLE_PANEL:
        case ATSPI_ROLE_SECTION: return Role::panel;
        default: return Role::other;
    }
}

template <class T>
struct Unref {
    void operator()(T* object) const {
        if (object) g_object_unref(object);
    }
};
template <class T>
using GPtr = std::unique_ptr<T, Unref<T>>;

struct ErrorSlot {
    GError* error = nullptr;
    ~ErrorSlot() {
        if (error) g_error_free(error);
    }
    GError** operator&() { return &error; }
    explicit operator bool() const { return error != nullptr; }
};

// Asks the accessibility bus to switch toolkit accessibility on (the session's a11y flag). A bus
// that is not there answers at once; the answer does not matter beyond that.
bool enableAccessibility() {
    ErrorSlot error;
    GPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

class AtspiAccessibility final : public Accessibility {
public:
    AtspiAccessibility() : context_(g_main_context_new()) {}

    bool isTrusted() override {
        std::lock_guard lock(mutex_);
        return connectedLocked();
    }

    std::optional<FocusedElement> focusedElement() override {
        std::lock_guard lock(mutex_);
        if (!connectedLocked()) return std::nullopt;
        dispatchLocked();
        // An application that took the focus before its toolkit knew anyone listens sends no
        // event for it: while nothing is known to have the focus, look for it now and then.
        if (!focused_ && monotonicSeconds() >= nextSearch_) {
            focused_.reset(findFocusedLocked());
            nextSearch_ = monotonicSeconds() + kSearchSeconds;
        }
        if (!focused_) return std::nullopt;
        return describeLocked(focused_.get());
    }

private:
    bool connectedLocked() {
        if (connected_) {
            DBusConnection* bus = atspi_get_a11y_bus();
            if (bus && dbus_connection_get_is_connected(bus)) return true;
            connected_ = false;
            focused_.reset();
        }
        const double now = monotonicSeconds();
        if (now < nextAttempt_) return false;
        nextAttempt_ = now + kReconnectSeconds;
        connected_ = connectLocked();
        return connected_;
    }

    bool connectLocked() {
        // Only a session with an accessibility bus: libatspi would otherwise warn on every try.
        if (!enableAccessibility()) return false;
        if (!initialized_) {
            if (!initializeOnOwnContext()) return false;
            atspi_set_timeout(kCallTimeoutMs, kCallTimeoutMs);
            initialized_ = true;
        }
        DBusConnection* bus = atspi_get_a11y_bus();
        if (!bus || !dbus_connection_get_is_connected(bus)) return false;
        if (!listener_) {
            listener_.reset(atspi_event_listener_new(&AtspiAccessibility::focusEvent, this, nullptr));
            ErrorSlot error;
            if (!atspi_event_listener_register(listener_.get(), "object:state-changed:focused", &error)) {
                listener_.reset();
                return false;
            }
        }
        startReadingLocked(bus);
        focused_.reset(findFocusedLocked());
        nextSearch_ = monotonicSeconds() + kSearchSeconds;
        return true;
    }

    // libatspi first attaches its bus to the default main context, and only then can it be moved
    // to ours. Holding the default context meanwhile keeps any thread that runs it from
    // dispatching the bus behind our back (the host's Qt loop does not: it uses Qt's own
    // dispatcher, since libatspi also leaves its connections to applications on that context).
    bool initializeOnOwnContext() {
        GMainContext* shared = g_main_context_default();
        bool held = false;
        for (int i = 0; i < kMaxAcquireTries && !(held = g_main_context_acquire(shared)); ++i)
            g_usleep(1000);
        const bool initialized = atspi_init() <= 1;
        if (initialized) atspi_set_main_context(context_);
        if (held) g_main_context_release(shared);
        return initialized;
    }

    // Runs the registry's queued events (and libatspi's deferred work) on this thread; false when
    // there was nothing to run.
    bool dispatchLocked() {
        int rounds = 0;
        while (rounds < kMaxDispatchRounds && g_main_context_iteration(context_, FALSE)) ++rounds;
        return rounds > 0;
    }

    // Events arrive whether or not anyone asks: our focus listener lives as long as the process,
    // and libatspi subscribes to every application's state changes from its start. A thread of
    // ours reads them as they come, so they do not pile up in the bus between sessions (an
    // idle host can wait for days). It wakes only when the bus has bytes for us.
    void startReadingLocked(DBusConnection* bus) {
        int fd = -1;
        if (reading_ || !dbus_connection_get_unix_fd(bus, &fd) || fd < 0) return;
        try {
            std::thread([this, fd] { readBus(fd); }).detach();
            reading_ = true;
        } catch (const std::system_error&) {
            // No thread to be had now: the next connection tries again; calls still dispatch.
        }
    }

    void readBus(int fd) {
        for (;;) {
            pollfd ready{fd, POLLIN, 0};
            if (poll(&ready, 1, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // The bus went away: a later call connects again and starts a new reader.
            if (ready.revents & (POLLHUP | POLLERR | POLLNVAL)) break;
            bool dispatched = false;
            {
                std::lock_guard lock(mutex_);
                dispatched = dispatchLocked();
            }
            if (!dispatched) std::this_thread::sleep_for(kStalledReadPause);
        }
        std::lock_guard lock(mutex_);
        reading_ = false;
    }

    // Called while a call of ours turns the context, so under the lock already.
    static void focusEvent(AtspiEvent* event, void* data) {
        auto* self = static_cast<AtspiAccessibility*>(data);
        if (!event || !event->source) return;
        if (event->detail1) {
            self->focused_.reset(static_cast<AtspiAccessible*>(g_object_ref(event->source)));
        } else if (self->focused_.get() == event->source) {
            self->focused_.reset();
        }
    }

    // What has the focus when we start listening: events only tell what changes afterwards.
    AtspiAccessible* findFocusedLocked() {
        GPtr<AtspiAccessible> desktop(atspi_get_desktop(0));
        if (!desktop) return nullptr;
        ErrorSlot countError;
        const int applications = atspi_accessible_get_child_count(desktop.get(), &countError);
        if (countError) return nullptr;

        GArray* states = g_array_new(FALSE, FALSE, sizeof(AtspiStateType));
        AtspiStateType focused = ATSPI_STATE_FOCUSED;
        g_array_append_val(states, focused);
        GPtr<AtspiStateSet> stateSet(atspi_state_set_new(states));
        g_array_unref(states);
        GPtr<AtspiMatchRule> rule(atspi_match_rule_new(stateSet.get(), ATSPI_Collection_MATCH_ALL, nullptr,
                                                       ATSPI_Collection_MATCH_ALL, nullptr,
                                                       ATSPI_Collection_MATCH_ALL, nullptr,
                                                       ATSPI_Collection_MATCH_ALL, FALSE));
        for (int i = 0; i < applications; ++i) {
            ErrorSlot childError;
            GPtr<AtspiAccessible> application(atspi_accessible_get_child_at_index(desktop.get(), i, &childError));
            if (!application) continue;
            GPtr<AtspiCollection> collection(atspi_accessible_get_collection_iface(application.get()));
            if (!collection) continue;
            ErrorSlot matchError;
            GArray* matches = atspi_collection_get_matches(collection.get(), rule.get(),
                                                           ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, &matchError);
            if (!matches) continue;
            AtspiAccessible* found = nullptr;
            if (matches->len > 0) found = static_cast<AtspiAccessible*>(g_object_ref(g_array_index(matches, AtspiAccessible*, 0)));
            for (guint j = 0; j < matches->len; ++j) g_object_unref(g_array_index(matches, AtspiAccessible*, j));
            g_array_free(matches, TRUE);
            if (found) return found;
        }
        return nullptr;
    }

    std::optional<FocusedElement> describeLocked(AtspiAccessible* element) {
        ErrorSlot roleError;
        const AtspiRole role = atspi_accessible_get_role(element, &roleError);
        // An element that cannot answer (its application hung or quit) reads as no focus.
        if (roleError) return std::nullopt;
        FocusedElement described;
        described.role = roleOf(role);
        if (GPtr<AtspiStateSet> states(atspi_accessible_get_state_set(element)); states) {
            described.disabled = !atspi_state_set_contains(states.get(), ATSPI_STATE_ENABLED) &&
                                 !atspi_state_set_contains(states.get(), ATSPI_STATE_SENSITIVE);
            described.editableState = atspi_state_set_contains(states.get(), ATSPI_STATE_EDITABLE);
        }
        described.hasTextInterface = GPtr<AtspiText>(atspi_accessible_get_text_iface(element)) != nullptr;
        if (GPtr<AtspiComponent> component(atspi_accessible_get_component_iface(element)); component) {
            ErrorSlot extentsError;
            AtspiRect* rect = atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, &extentsError);
            if (rect && !extentsError)
                described.extents = Rect{double(rect->x), double(rect->y), double(rect->width), double(rect->height)};
            if (rect) g_free(rect);
        }
        return described;
    }

    std::mutex mutex_;
    GMainContext* const context_;
    bool initialized_ = false;
    bool connected_ = false;
    bool reading_ = false;  // the bus reader runs
    double nextAttempt_ = 0;
    double nextSearch_ = 0;
    GPtr<AtspiEventListener> listener_;
    GPtr<AtspiAccessible> focused_;
};

}  // namespace

std::shared_ptr<Accessibility> sharedAtspiAccessibility() {
    // Never destroyed: libatspi's global state must not be torn down behind late callers at exit.
    static const auto* instance = new std::shared_ptr<Accessibility>(std::make_shared<AtspiAccessibility>());
    return *instance;
}

}  // namespace brivel
