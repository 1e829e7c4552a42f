#include "platform/linux/x11/X11CursorSource.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xfixes.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/x11/Xcb.hpp"

namespace brivel {

struct X11CursorSource::Impl {
    std::unique_ptr<xcb::Connection> requests;  // any thread: images and positions
    std::unique_ptr<xcb::Connection> events;    // the event thread only
    std::uint8_t cursorNotify = 0;
    int wake = -1;  // eventfd that ends the event thread
    std::thread thread;
    std::atomic<std::uint64_t> changes{0};
    std::mutex changeMutex;  // only for waitForChange's sleepers
    std::condition_variable changed;
    // When a round of slot fillers last failed to make the shown pointer readable, in steady
    // clock nanoseconds: a pointer that stays unreadable is tried again once a second, not on
    // every look.
    std::atomic<std::int64_t> fillersFailedAt{std::numeric_limits<std::int64_t>::min()};

    ~Impl() {
        if (thread.joinable()) {
            const std::uint64_t one = 1;
            (void)!write(wake, &one, sizeof one);
            thread.join();
        }
        if (wake >= 0) close(wake);
    }

    void tellWaiters() {
        { std::lock_guard lock(changeMutex); }  // a waiter between its check and its sleep is asleep now
        changed.notify_all();
    }

    void run() {
        pthread_setname_np(pthread_self(), "brivel.cursor");
        xcb_connection_t* c = events->get();
        pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake, POLLIN, 0}};
        while (true) {
            // No timeout: between cursor changes this thread does not run at all.
            const int ready = poll(fds, 2, -1);
            if (ready < 0 && errno != EINTR) return;
            if (fds[1].revents) return;
            const std::uint64_t before = changes.load();
            while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
                if ((event->response_type & 0x7f) == cursorNotify) changes.fetch_add(1);
                std::free(event);
            }
            // Nothing will be heard any more: every later look reads the image again.
            const bool broken = events->broken();
            if (broken) changes.fetch_add(1);
            if (changes.load() != before) tellWaiters();
            if (broken) return;
        }
    }
};

namespace {

bool hasXFixes(xcb::Connection& connection) {
    xcb_connection_t* c = connection.get();
    if (!xcb_get_extension_data(c, &xcb_xfixes_id)->present) return false;
    // Requests of the extension are valid only once the client has told its version.
    xcb::Reply<xcb_xfixes_query_version_reply_t> version(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
    return version && version->major_version >= 1;
}

}  // namespace

std::shared_ptr<X11CursorSource> X11CursorSource::create(std::string& error) {
    auto impl = std::make_unique<Impl>();
    impl->requests = xcb::Connection::open(error);
    if (!impl->requests) return nullptr;
    impl->events = xcb::Connection::open(error);
    if (!impl->events) return nullptr;
    if (!hasXFixes(*impl->requests) || !hasXFixes(*impl->events)) {
        error = "The X server does not report the pointer image (XFixes)";
        return nullptr;
    }
    xcb_connection_t* c = impl->events->get();
    impl->cursorNotify = std::uint8_t(xcb_get_extension_data(c, &xcb_xfixes_id)->first_event + XCB_XFIXES_CURSOR_NOTIFY);
    xcb::Reply<xcb_generic_error_t> refused(xcb_request_check(
        c, xcb_xfixes_select_cursor_input_checked(c, impl->events->root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR)));
    if (refused) {
        error = "The X server does not report pointer changes: " + xcb::describe(refused.get());
        return nullptr;
    }
    impl->wake = eventfd(0, EFD_CLOEXEC);
    if (impl->wake < 0) {
        error = "Cannot create an event descriptor";
        return nullptr;
    }
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->run(); });
    return std::shared_ptr<X11CursorSource>(new X11CursorSource(std::move(impl)));
}

X11CursorSource::X11CursorSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11CursorSource::~X11CursorSource() = default;

std::optional<Point> X11CursorSource::pointerLocation() {
    xcb_connection_t* c = impl_->requests->get();
    xcb::Reply<xcb_query_pointer_reply_t> reply(
        xcb_query_pointer_reply(c, xcb_query_pointer(c, impl_->requests->root()), nullptr));
    if (!reply || !reply->same_screen) return std::nullopt;
    return Point{double(reply->root_x), double(reply->root_y)};
}

namespace {

using ImageReply = xcb::Reply<xcb_xfixes_get_cursor_image_reply_t>;

// The shown image, or none with the error code the server gave (0 for none).
ImageReply readImage(xcb_connection_t* c, int& errorCode) {
    xcb_generic_error_t* error = nullptr;
    ImageReply reply(xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), &error));
    errorCode = error ? error->error_code : 0;
    std::free(error);
    return reply;
}

// The X server's SECURITY extension checks a read of the shown cursor against the client that
// made it, and refuses it (BadAccess) while that client's slot stands empty: a pointer set by a
// program that has exited since (xsetroot at login, a tool's busy cursor) cannot be read, by
// anyone. The server gives a new connection the lowest free slot, which is most often the one
// the exited program had, or else one below it: connections opened one by one and held for the
// read fill the slots up to it. They are few, local, and closed again at once.
constexpr int kSlotFillers = 8;

ImageReply readRefusedImage(xcb_connection_t* requests) {
    std::vector<std::unique_ptr<xcb::Connection>> fillers;
    std::string error;
    for (int i = 0; i < kSlotFillers; ++i) {
        auto filler = xcb::Connection::open(error);
        if (!filler) return nullptr;
        fillers.push_back(std::move(filler));
        int errorCode = 0;
        if (auto reply = readImage(requests, errorCode)) return reply;
        if (errorCode != XCB_ACCESS) return nullptr;
    }
    return nullptr;
}

}  // namespace

std::optional<CursorBitmap> X11CursorSource::currentImage() {
    int errorCode = 0;
    ImageReply reply = readImage(impl_->requests->get(), errorCode);
    if (!reply && errorCode == XCB_ACCESS) {
        const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
        constexpr std::int64_t kRetryNanoseconds = 1'000'000'000;
        if (now - kRetryNanoseconds < impl_->fillersFailedAt.load()) return std::nullopt;
        reply = readRefusedImage(impl_->requests->get());
        if (!reply) impl_->fillersFailedAt = now;
    }
    if (!reply || reply->width == 0 || reply->height == 0) return std::nullopt;
    const std::size_t count = std::size_t(reply->width) * reply->height;
    // The pixels follow the 32-byte header, `length` 4-byte units long: a reply shorter than the
    // size it states is not read past its end.
    if (std::size_t(reply->length) < count) return std::nullopt;
    CursorBitmap bitmap;
    bitmap.width = reply->width;
    bitmap.height = reply->height;
    bitmap.hotX = reply->xhot;
    bitmap.hotY = reply->yhot;
    bitmap.rgba = unpremultiply(xcb_xfixes_get_cursor_image_cursor_image(reply.get()), count);
    return bitmap;
}

std::uint64_t X11CursorSource::changeCount() { return impl_->changes.load(); }

bool X11CursorSource::waitForChange(std::uint64_t seen, std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->changeMutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->changes.load() != seen; });
}

std::vector<std::uint8_t> X11CursorSource::unpremultiply(const std::uint32_t* argb, std::size_t count) {
    std::vector<std::uint8_t> rgba(count * 4);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t pixel = argb[i];
        const unsigned alpha = pixel >> 24;
        std::uint8_t* out = &rgba[i * 4];
        out[3] = std::uint8_t(alpha);
        if (alpha == 0) continue;  // fully transparent: colour carries nothing, stays 0
        for (int channel = 0; channel < 3; ++channel) {
            const unsigned value = (pixel >> (16 - 8 * channel)) & 0xff;
            // Rounded; a premultiplied value above its alpha (a malformed image) saturates.
            const unsigned straight = (value * 255 + alpha / 2) / alpha;
            out[channel] = std::uint8_t(straight > 255 ? 255 : straight);
        }
    }
    return rgba;
}

}  // namespace brivel
