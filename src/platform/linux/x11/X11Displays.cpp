#include "platform/linux/x11/X11Displays.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/randr.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "platform/linux/x11/X11DisplayRecord.hpp"
#include "platform/linux/x11/Xcb.hpp"

namespace brivel {

namespace {

// A display of this program's own: what the list shows for it, and how to take it away again.
struct Made {
    std::string name;
    int scale = 1;
    // Set when the display is a virtual head of the server's driver rather than a monitor over
    // free room of the screen.
    xcb_randr_output_t output = 0;
    xcb_randr_crtc_t crtc = 0;
    xcb_randr_mode_t mode = 0;
};

// Heads that drivers offer for displays without a screen: VIRTUAL1 and the like, and the dummy
// driver's outputs.
bool isVirtualHead(std::string name) {
    for (auto& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
    return name.rfind("VIRTUAL", 0) == 0 || name.rfind("DUMMY", 0) == 0;
}

// Millimetres for a pixel count at a density; the physical size only informs font scaling.
std::uint32_t millimetres(int pixels, double pixelsPerInch) {
    if (!std::isfinite(pixelsPerInch) || pixelsPerInch <= 0) pixelsPerInch = 96;
    return std::uint32_t(std::lround(pixels * 25.4 / pixelsPerInch));
}

// The current size of the root window: the one in the connection's setup is from its start.
std::optional<std::pair<int, int>> rootSize(xcb::Connection& connection) {
    xcb_connection_t* c = connection.get();
    xcb::Reply<xcb_get_geometry_reply_t> root(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, connection.root()), nullptr));
    if (!root) return std::nullopt;
    return std::pair{int(root->width), int(root->height)};
}

}  // namespace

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
    // Held exclusively by every change of the displays this object makes, from the server's
    // change to its entry in `made`, and shared by list(): a list never shows one of ours
    // half made or half removed, under the raw monitor's name and scale.
    std::shared_mutex layoutMutex;
    std::map<std::uint32_t, Made> made;  // by display id
    // The root window's size before a virtual head made it grow, to shrink back to.
    std::optional<std::pair<int, int>> rootBeforeGrowth;
    std::unique_ptr<X11DisplayRecord> record;

    // Each with layoutMutex held exclusively.
    std::uint32_t addOverFreeRoom(const VirtualDisplayRequest& request, Point origin, xcb_atom_t name,
                                  std::string& error);
    bool removeMonitor(std::uint32_t id);
    std::uint32_t addOnVirtualHead(const VirtualDisplayRequest& request, Point origin, Made& out, std::string& error);
    std::uint32_t useHead(const VirtualDisplayRequest& request, Point origin, xcb_randr_output_t output,
                          xcb_randr_crtc_t crtc, const std::string& outputName, xcb_timestamp_t config, Made& out,
                          std::string& error);
    bool removeHead(const Made& display);
    bool removeLeftoverHead(const Made& display);
    bool removeMade(std::uint32_t id);
    void shrinkRootToward(std::pair<int, int> before);
    bool resizeRoot(int width, int height);
    void writeRecord();
    bool removeLeftovers();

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
    impl->record = std::make_unique<X11DisplayRecord>(*impl->connection);
    // Before anyone is told of the layout: what an earlier run left goes first.
    impl->removeLeftovers();
    Impl* raw = impl.get();
    impl->events = std::thread([raw] { raw->runEvents(); });
    return std::shared_ptr<X11Displays>(new X11Displays(std::move(impl)));
}

X11Displays::X11Displays(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Displays::~X11Displays() = default;

std::vector<DisplayDescription> X11Displays::list() {
    std::shared_lock lock(impl_->layoutMutex);
    auto list = xcb::monitors(*impl_->connection);
    for (auto& display : list)
        if (auto it = impl_->made.find(display.id); it != impl_->made.end()) {
            display.name = it->second.name;
            display.scale = it->second.scale;
        }
    return list;
}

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

Displays::AddResult X11Displays::addVirtualDisplay(const VirtualDisplayRequest& request) {
    if (request.width < 1 || request.height < 1 || request.scale < 1 || request.name.empty())
        return {0, "A display needs a name and a size"};
    std::unique_lock lock(impl_->layoutMutex);
    // Another host on this server may have ended since this one started.
    if (impl_->removeLeftovers()) impl_->notify();
    xcb::Connection& connection = *impl_->connection;

    // The server keeps one monitor per name, and two viewers may share a name: the serial
    // tells their displays apart.
    std::string atomName = request.name + " " + std::to_string(request.serial);
    if (atomName.size() > 0xffff) atomName.resize(0xffff);
    const xcb_atom_t name = xcb::internAtom(connection, atomName);
    if (name == XCB_ATOM_NONE) return {0, "The X server refused the display's name"};
    // Ours, another host's that still runs, or another program's: none of them is taken over.
    const auto current = xcb::monitors(connection);
    if (xcb::findMonitor(current, name)) return {0, "A display of that name exists"};
    const Point origin = placeBesideOthers(current);

    Made made{request.name, request.scale};
    std::string headError, roomError;
    std::uint32_t id = impl_->addOnVirtualHead(request, origin, made, headError);
    if (!id) id = impl_->addOverFreeRoom(request, origin, name, roomError);
    if (!id) return {0, headError.empty() ? roomError : headError + "; " + roomError};
    impl_->made[id] = made;
    impl_->writeRecord();
    lock.unlock();
    // Setting a monitor does not reliably raise a RandR event, so the observers hear it from us.
    impl_->notify();
    return {id, {}};
}

bool X11Displays::removeVirtualDisplay(std::uint32_t id) {
    std::unique_lock lock(impl_->layoutMutex);
    if (!impl_->made.count(id)) return false;
    const bool removed = impl_->removeMade(id);
    impl_->writeRecord();
    lock.unlock();
    impl_->notify();
    return removed;
}

void X11Displays::removeVirtualDisplays() {
    std::unique_lock lock(impl_->layoutMutex);
    if (impl_->made.empty()) return;
    while (!impl_->made.empty()) impl_->removeMade(impl_->made.begin()->first);
    impl_->writeRecord();
    lock.unlock();
    impl_->notify();
}

// Takes the display off the server, then out of `made`.
bool X11Displays::Impl::removeMade(std::uint32_t id) {
    const Made display = made.at(id);
    const bool removed = display.output ? removeHead(display) : removeMonitor(id);
    made.erase(id);
    bool headsLeft = false;
    for (const auto& [other, entry] : made) headsLeft = headsLeft || entry.output;
    if (!headsLeft) rootBeforeGrowth.reset();
    return removed;
}

void X11Displays::Impl::writeRecord() {
    X11DisplayRecord::Contents contents;
    for (const auto& [id, display] : made) contents.displays.push_back({id, display.output, display.crtc, display.mode});
    contents.rootBeforeGrowth = rootBeforeGrowth;
    // Without it a crash would leave the display to the user; the display itself still works.
    record->write(contents);
}

// What runs of this program that have ended left on the server. True when anything went.
bool X11Displays::Impl::removeLeftovers() {
    bool removedAny = false;
    for (const auto& left : X11DisplayRecord::takeAbandoned(*connection)) {
        const auto monitors = xcb::monitors(*connection);
        for (const auto& display : left.displays) {
            if (made.count(display.monitor)) continue;  // the name is ours now
            if (display.output) {
                Made head;
                head.output = display.output, head.crtc = display.crtc, head.mode = display.mode;
                removedAny = removeLeftoverHead(head) || removedAny;
            } else if (xcb::findMonitor(monitors, display.monitor)) {
                removedAny = removeMonitor(display.monitor) || removedAny;
            }
        }
        if (left.rootBeforeGrowth) shrinkRootToward(*left.rootBeforeGrowth);
    }
    return removedAny;
}

// --- a monitor over free room of the screen ---

std::uint32_t X11Displays::Impl::addOverFreeRoom(const VirtualDisplayRequest& request, Point origin, xcb_atom_t name,
                                                 std::string& error) {
    const auto root = rootSize(*connection);
    if (!root) {
        error = "The X server did not tell its screen size";
        return 0;
    }
    // The screen of a server like Xvfb cannot grow: the display fits in what is left, or not.
    if (origin.x + request.width > root->first || origin.y + request.height > root->second) {
        error = "The screen has no room for a display of " + std::to_string(request.width) + "x" +
                std::to_string(request.height) + " beside the others";
        return 0;
    }
    xcb_randr_monitor_info_t info{};
    info.name = name;
    info.x = std::int16_t(origin.x);
    info.y = std::int16_t(origin.y);
    info.width = std::uint16_t(request.width);
    info.height = std::uint16_t(request.height);
    info.width_in_millimeters = millimetres(request.width, request.pixelsPerInch);
    info.height_in_millimeters = millimetres(request.height, request.pixelsPerInch);
    xcb::Reply<xcb_generic_error_t> failure(
        xcb_request_check(connection->get(), xcb::setMonitorChecked(*connection, info)));
    if (failure) {
        error = "The X server refused the display: " + xcb::describe(failure.get());
        return 0;
    }
    return name;
}

bool X11Displays::Impl::removeMonitor(std::uint32_t id) {
    xcb_connection_t* c = connection->get();
    xcb::Reply<xcb_generic_error_t> failure(
        xcb_request_check(c, xcb_randr_delete_monitor_checked(c, connection->root(), id)));
    return !failure;
}

// --- a virtual head of the driver ---

std::uint32_t X11Displays::Impl::addOnVirtualHead(const VirtualDisplayRequest& request, Point origin, Made& out,
                                                  std::string& error) {
    xcb_connection_t* c = connection->get();
    xcb::Reply<xcb_randr_get_screen_resources_current_reply_t> resources(xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, connection->root()), nullptr));
    if (!resources) return 0;
    const xcb_timestamp_t config = resources->config_timestamp;
    const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(resources.get());
    const int outputCount = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
    for (int i = 0; i < outputCount; ++i) {
        xcb::Reply<xcb_randr_get_output_info_reply_t> info(
            xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, outputs[i], config), nullptr));
        if (!info || info->crtc != XCB_NONE) continue;  // in use
        const std::string name(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                               size_t(xcb_randr_get_output_info_name_length(info.get())));
        if (!isVirtualHead(name)) continue;
        const xcb_randr_crtc_t* crtcs = xcb_randr_get_output_info_crtcs(info.get());
        const int crtcCount = xcb_randr_get_output_info_crtcs_length(info.get());
        for (int k = 0; k < crtcCount; ++k) {
            xcb::Reply<xcb_randr_get_crtc_info_reply_t> crtc(
                xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, crtcs[k], config), nullptr));
            if (crtc && crtc->mode == XCB_NONE && crtc->num_outputs == 0)
                return useHead(request, origin, outputs[i], crtcs[k], name, config, out, error);
        }
    }
    return 0;
}

std::uint32_t X11Displays::Impl::useHead(const VirtualDisplayRequest& request, Point origin, xcb_randr_output_t output,
                                         xcb_randr_crtc_t crtc, const std::string& outputName, xcb_timestamp_t config,
                                         Made& out, std::string& error) {
    xcb_connection_t* c = connection->get();
    const xcb_window_t rootWindow = connection->root();
    const auto root = rootSize(*connection);
    xcb::Reply<xcb_randr_get_screen_size_range_reply_t> range(
        xcb_randr_get_screen_size_range_reply(c, xcb_randr_get_screen_size_range(c, rootWindow), nullptr));
    if (!root || !range) {
        error = "The X server did not tell its screen sizes";
        return 0;
    }
    const std::int64_t x = std::int64_t(origin.x), y = std::int64_t(origin.y);
    const std::int64_t width = std::max<std::int64_t>(root->first, x + request.width);
    const std::int64_t height = std::max<std::int64_t>(root->second, y + request.height);
    if (width > range->max_width || height > range->max_height) {
        error = "The X server's screen cannot grow to " + std::to_string(width) + "x" + std::to_string(height);
        return 0;
    }

    // Reduced-blanking timings at 60 Hz: nothing scans them out, but the server wants a mode.
    xcb_randr_mode_info_t mode{};
    mode.width = std::uint16_t(request.width);
    mode.height = std::uint16_t(request.height);
    mode.hsync_start = std::uint16_t(request.width + 48);
    mode.hsync_end = std::uint16_t(request.width + 80);
    mode.htotal = std::uint16_t(request.width + 160);
    mode.vsync_start = std::uint16_t(request.height + 3);
    mode.vsync_end = std::uint16_t(request.height + 9);
    mode.vtotal = std::uint16_t(request.height + 40);
    const std::uint64_t clock = std::uint64_t(mode.htotal) * mode.vtotal * 60;
    if (clock > UINT32_MAX || request.width + 160 > 0xffff || request.height + 40 > 0xffff) {
        error = "The X server cannot take a display of that size";
        return 0;
    }
    mode.dot_clock = std::uint32_t(clock);
    mode.mode_flags = XCB_RANDR_MODE_FLAG_HSYNC_POSITIVE | XCB_RANDR_MODE_FLAG_VSYNC_NEGATIVE;
    const std::string modeName = std::to_string(request.width) + "x" + std::to_string(request.height) + "_60";
    mode.name_len = std::uint16_t(modeName.size());
    xcb::Reply<xcb_randr_create_mode_reply_t> created(xcb_randr_create_mode_reply(
        c, xcb_randr_create_mode(c, rootWindow, mode, std::uint32_t(modeName.size()), modeName.data()), nullptr));
    if (!created) {
        error = "The X server refused a mode of " + modeName;
        return 0;
    }
    const xcb_randr_mode_t modeID = created->mode;
    auto undoMode = [&] { xcb_discard_reply(c, xcb_randr_destroy_mode_checked(c, modeID).sequence); };
    xcb::Reply<xcb_generic_error_t> added(xcb_request_check(c, xcb_randr_add_output_mode_checked(c, output, modeID)));
    if (added) {
        undoMode();
        error = "The X server refused the mode on " + outputName + ": " + xcb::describe(added.get());
        return 0;
    }
    auto undoOutputMode = [&] {
        xcb_discard_reply(c, xcb_randr_delete_output_mode_checked(c, output, modeID).sequence);
        undoMode();
    };
    if (width > root->first || height > root->second) {
        if (!rootBeforeGrowth) rootBeforeGrowth = *root;
        if (!resizeRoot(int(width), int(height))) {
            undoOutputMode();
            error = "The X server's screen did not grow";
            return 0;
        }
    }
    xcb::Reply<xcb_randr_set_crtc_config_reply_t> set(xcb_randr_set_crtc_config_reply(
        c,
        xcb_randr_set_crtc_config(c, crtc, XCB_CURRENT_TIME, config, std::int16_t(x), std::int16_t(y), modeID,
                                  XCB_RANDR_ROTATION_ROTATE_0, 1, &output),
        nullptr));
    if (!set || set->status != XCB_RANDR_SET_CONFIG_SUCCESS) {
        undoOutputMode();
        error = "The X server did not switch " + outputName + " on";
        return 0;
    }
    // The head is its own monitor now, named after the output.
    const xcb_atom_t atom = xcb::internAtom(*connection, outputName);
    if (atom == XCB_ATOM_NONE) {
        Made head = out;
        head.output = output, head.crtc = crtc, head.mode = modeID;
        removeHead(head);
        error = "The X server did not name " + outputName;
        return 0;
    }
    out.output = output;
    out.crtc = crtc;
    out.mode = modeID;
    return atom;
}

bool X11Displays::Impl::removeHead(const Made& display) {
    xcb_connection_t* c = connection->get();
    xcb::Reply<xcb_randr_get_screen_resources_current_reply_t> resources(xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, connection->root()), nullptr));
    const xcb_timestamp_t config = resources ? resources->config_timestamp : XCB_CURRENT_TIME;
    xcb::Reply<xcb_randr_set_crtc_config_reply_t> off(xcb_randr_set_crtc_config_reply(
        c,
        xcb_randr_set_crtc_config(c, display.crtc, XCB_CURRENT_TIME, config, 0, 0, XCB_NONE,
                                  XCB_RANDR_ROTATION_ROTATE_0, 0, nullptr),
        nullptr));
    xcb_discard_reply(c, xcb_randr_delete_output_mode_checked(c, display.output, display.mode).sequence);
    xcb_discard_reply(c, xcb_randr_destroy_mode_checked(c, display.mode).sequence);
    if (rootBeforeGrowth) shrinkRootToward(*rootBeforeGrowth);
    return off && off->status == XCB_RANDR_SET_CONFIG_SUCCESS;
}

// A head an ended run switched on. Its CRTC is switched off only while it still shows that
// run's mode: the user may have given it to something else since.
bool X11Displays::Impl::removeLeftoverHead(const Made& display) {
    xcb_connection_t* c = connection->get();
    xcb::Reply<xcb_randr_get_crtc_info_reply_t> crtc(
        xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, display.crtc, XCB_CURRENT_TIME), nullptr));
    if (crtc && crtc->mode == display.mode) return removeHead(display);
    // A mode still in use elsewhere stays: the server refuses to destroy it.
    xcb_discard_reply(c, xcb_randr_delete_output_mode_checked(c, display.output, display.mode).sequence);
    xcb_discard_reply(c, xcb_randr_destroy_mode_checked(c, display.mode).sequence);
    return false;
}

// Back to the size the screen had, or what the displays left on it still need.
void X11Displays::Impl::shrinkRootToward(std::pair<int, int> before) {
    auto [width, height] = before;
    for (const auto& monitor : xcb::monitors(*connection)) {
        width = std::max(width, int(monitor.bounds.maxX()));
        height = std::max(height, int(monitor.bounds.maxY()));
    }
    const auto root = rootSize(*connection);
    if (root && (width < root->first || height < root->second))
        resizeRoot(std::min(width, root->first), std::min(height, root->second));
}

bool X11Displays::Impl::resizeRoot(int width, int height) {
    xcb_connection_t* c = connection->get();
    xcb::Reply<xcb_generic_error_t> failure(xcb_request_check(
        c, xcb_randr_set_screen_size_checked(c, connection->root(), std::uint16_t(width), std::uint16_t(height),
                                             millimetres(width, 96), millimetres(height, 96))));
    return !failure;
}

}  // namespace brivel
