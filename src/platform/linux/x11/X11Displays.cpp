#include "platform/linux/x11/X11Displays.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/randr.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

#include "platform/linux/x11/Xcb.hpp"

namespace brivel {

struct X11Displays::Impl {
    std::unique_ptr<xcb::Connection> connection;
    int wake = -1;  // eventfd that ends the event thread
    std::thread events;
    std::uint8_t randrEventBase = 0;

    struct Observer {
        QueuePtr queue;
        std::function<void()> call;
    };
    // Shared with the queued notifications, which may run after the displays are gone.
    struct Observers {
        std::mutex mutex;
        std::map<ObserverID, Observer> table;
        ObserverID next = 1;
    };
    std::shared_ptr<Observers> observers = std::make_shared<Observers>();
    std::mutex requestsMutex;  // one monitor change at a time

    ~Impl() {
        if (events.joinable()) {
            const std::uint64_t one = 1;
            (void)!write(wake, &one, sizeof one);
            events.join();
        }
        if (wake >= 0) close(wake);
    }

    void notify() {
        std::lock_guard lock(observers->mutex);
        for (auto& [id, observer] : observers->table) {
            // The observer may be removed before its queue gets to it: look again there.
            observer.queue->async([weak = std::weak_ptr(observers), id = id] {
                auto shared = weak.lock();
                if (!shared) return;
                std::function<void()> call;
                {
                    std::lock_guard lock(shared->mutex);
                    auto it = shared->table.find(id);
                    if (it == shared->table.end()) return;
                    call = it->second.call;
                }
                call();
            });
        }
    }

    // Monitors that other programs set or delete raise no RandR event, so the list is also
    // compared once a second.
    static constexpr int kLayoutCheckMilliseconds = 1000;

    void runEvents() {
        xcb_connection_t* c = connection->get();
        pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake, POLLIN, 0}};
        auto known = xcb::monitors(*connection);
        while (true) {
            const int ready = poll(fds, 2, kLayoutCheckMilliseconds);
            if (ready < 0 && errno != EINTR) return;
            if (fds[1].revents) return;
            bool changed = false;
            while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
                const std::uint8_t type = event->response_type & 0x7f;
                if (type == randrEventBase + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == randrEventBase + XCB_RANDR_NOTIFY)
                    changed = true;
                std::free(event);
            }
            if (connection->broken()) return;
            auto now = xcb::monitors(*connection);
            if (now != known) changed = true;
            known = std::move(now);
            if (changed) notify();
        }
    }
};

std::shared_ptr<X11Displays> X11Displays::create(std::string& error) {
    auto impl = std::make_unique<Impl>();
    impl->connection = xcb::Connection::open(error);
    if (!impl->connection) return nullptr;
    if (!impl->connection->hasMonitors()) {
        error = "The X server does not list monitors (RandR 1.5)";
        return nullptr;
    }
    xcb_connection_t* c = impl->connection->get();
    impl->randrEventBase = xcb_get_extension_data(c, &xcb_randr_id)->first_event;
    xcb_randr_select_input(c, impl->connection->root(),
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_RESOURCE_CHANGE);
    xcb_flush(c);
    impl->wake = eventfd(0, EFD_CLOEXEC);
    if (impl->wake < 0) {
        error = "Cannot create an event descriptor";
        return nullptr;
    }
    Impl* raw = impl.get();
    impl->events = std::thread([raw] { raw->runEvents(); });
    return std::shared_ptr<X11Displays>(new X11Displays(std::move(impl)));
}

X11Displays::X11Displays(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Displays::~X11Displays() = default;

std::vector<DisplayDescription> X11Displays::list() { return xcb::monitors(*impl_->connection); }

std::optional<Point> X11Displays::pointerLocation() {
    xcb_connection_t* c = impl_->connection->get();
    xcb::Reply<xcb_query_pointer_reply_t> reply(
        xcb_query_pointer_reply(c, xcb_query_pointer(c, impl_->connection->root()), nullptr));
    if (!reply) return std::nullopt;
    return Point{double(reply->root_x), double(reply->root_y)};
}

Displays::ObserverID X11Displays::observeChanges(QueuePtr queue, std::function<void()> observer) {
    auto& observers = *impl_->observers;
    std::lock_guard lock(observers.mutex);
    const ObserverID id = observers.next++;
    observers.table.emplace(id, Impl::Observer{std::move(queue), std::move(observer)});
    return id;
}

void X11Displays::removeObserver(ObserverID id) {
    auto& observers = *impl_->observers;
    std::lock_guard lock(observers.mutex);
    observers.table.erase(id);
}

Displays::AddResult X11Displays::addMonitor(const std::string& name, const Rect& bounds) {
    std::lock_guard serial(impl_->requestsMutex);
    xcb::Connection& connection = *impl_->connection;
    xcb_connection_t* c = connection.get();
    const xcb_screen_t* screen = connection.screen();
    if (bounds.isEmpty() || bounds.x < 0 || bounds.y < 0 || bounds.maxX() > screen->width_in_pixels ||
        bounds.maxY() > screen->height_in_pixels || bounds.width > 65535 || bounds.height > 65535)
        return {0, "The screen has no room for a display of that size"};

    xcb::Reply<xcb_intern_atom_reply_t> atom(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(name.size()), name.data()), nullptr));
    if (!atom) return {0, "The X server refused the display's name"};
    if (xcb::findMonitor(xcb::monitors(connection), atom->atom)) return {0, "A display of that name exists"};

    // A nominal 96 pixels per inch; the physical size only informs font scaling.
    xcb_randr_monitor_info_t info{};
    info.name = atom->atom;
    info.x = std::int16_t(bounds.x);
    info.y = std::int16_t(bounds.y);
    info.width = std::uint16_t(bounds.width);
    info.height = std::uint16_t(bounds.height);
    info.width_in_millimeters = std::uint32_t(std::lround(bounds.width * 25.4 / 96));
    info.height_in_millimeters = std::uint32_t(std::lround(bounds.height * 25.4 / 96));
    xcb::Reply<xcb_generic_error_t> error(
        xcb_request_check(c, xcb::setMonitorChecked(connection, info)));
    if (error) return {0, "The X server refused the display: " + xcb::describe(error.get())};
    // Setting a monitor does not reliably raise a RandR event, so the observers hear it from us.
    impl_->notify();
    return {atom->atom, {}};
}

bool X11Displays::removeMonitor(std::uint32_t id) {
    std::lock_guard serial(impl_->requestsMutex);
    xcb_connection_t* c = impl_->connection->get();
    xcb::Reply<xcb_generic_error_t> error(
        xcb_request_check(c, xcb_randr_delete_monitor_checked(c, impl_->connection->root(), id)));
    if (error) return false;
    impl_->notify();
    return true;
}

}  // namespace brivel
