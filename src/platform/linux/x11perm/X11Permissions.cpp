/*
 * Answers the X11 permission questions by probing the server over one XCB connection that is
 * opened lazily and shared under a mutex. Every check goes through connection(), which keeps the
 * current connection until XCB reports an error on it and then tries to open a new one. Screen
 * access is a one-pixel GetImage on the root window that returns a reply. Input access is XTEST
 * being present. The two request methods only run those checks again.
 */
#include "platform/linux/x11perm/X11Permissions.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include "base/Log.hpp"

namespace brivel {

struct X11Permissions::Connection {
    xcb_connection_t* xcb = nullptr;
    xcb_window_t root = 0;
    ~Connection() {
        if (xcb) xcb_disconnect(xcb);
    }
};

X11Permissions::X11Permissions(std::optional<std::string> display) : display_(std::move(display)) {}

X11Permissions::~X11Permissions() = default;

// A failed attempt leaves connection_ empty, so the next call tries to connect again.
X11Permissions::Connection* X11Permissions::connection() {
    if (connection_ && !xcb_connection_has_error(connection_->xcb)) return connection_.get();
    connection_.reset();
    int screenNumber = 0;
    auto next = std::make_unique<Connection>();
    next->xcb = xcb_connect(display_ ? display_->c_str() : nullptr, &screenNumber);
    // The unusable connection is still freed, by Connection's destructor, when next goes out of
    // scope.
    if (xcb_connection_has_error(next->xcb)) return nullptr;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(next->xcb));
    // xcb_connect stores the screen the display name selects, for example 1 for ":0.1". A number
    // past the last screen empties the iterator, and the connection is then dropped.
    for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) return nullptr;
    next->root = screens.data->root;
    connection_ = std::move(next);
    return connection_.get();
}

bool X11Permissions::screenCaptureAllowed() {
    // The lock covers the reconnection as well as the request, since both touch connection_.
    std::lock_guard lock(mutex_);
    Connection* x = connection();
    if (!x) return false;
    // One pixel of the root window: what capture does, at the smallest size.
    auto cookie = xcb_get_image(x->xcb, XCB_IMAGE_FORMAT_Z_PIXMAP, x->root, 0, 0, 1, 1, ~0u);
    xcb_generic_error_t* error = nullptr;
    // The error is taken here and freed below. Either pointer may be null, and std::free ignores
    // null.
    xcb_get_image_reply_t* reply = xcb_get_image_reply(x->xcb, cookie, &error);
    const bool allowed = reply != nullptr;
    std::free(reply);
    std::free(error);
    return allowed;
}

bool X11Permissions::inputAllowed() {
    std::lock_guard lock(mutex_);
    Connection* x = connection();
    if (!x) return false;
    static constexpr char kName[] = "XTEST";
    auto cookie = xcb_query_extension(x->xcb, std::strlen(kName), kName);
    xcb_query_extension_reply_t* reply = xcb_query_extension_reply(x->xcb, cookie, nullptr);
    const bool present = reply && reply->present;
    std::free(reply);
    return present;
}

bool X11Permissions::requestInputAccess() { return inputAllowed(); }

bool X11Permissions::requestScreenAccess() { return screenCaptureAllowed(); }

void X11Permissions::openSettings(Pane pane) {
    log::info(pane == Pane::screenCapture ? "No privacy settings to open for screen recording on X11"
                                          : "No privacy settings to open for input control on X11");
}

}  // namespace brivel
