/*
 * Opens its own X connection, creates a focused override-redirect window that selects key events,
 * and starts a thread that turns each key press into a character appended to a shared string under
 * the mutex. The thread refreshes Xlib's keyboard map on core and XKB mapping events, so later
 * lookups use the new map. waitFor sleeps on the condition variable until enough characters arrive
 * or time runs out. The destructor wakes the thread through an eventfd, joins it, then closes the
 * display.
 */
#include "XTextReader.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

namespace brivel::test {

XTextReader::XTextReader() {
    Display* display = XOpenDisplay(nullptr);
    // display_ stays null, so connected() is false and the destructor skips the join.
    if (!display) return;
    int opcode = 0, errorBase = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    // -1 marks no XKB: run() then refreshes only on core MappingNotify.
    if (!XkbQueryExtension(display, &opcode, &xkbEventBase_, &errorBase, &major, &minor)) xkbEventBase_ = -1;
    // What toolkits ask for: keyboard-map changes as XKB events.
    if (xkbEventBase_ >= 0)
        XkbSelectEvents(display, XkbUseCoreKbd, XkbMapNotifyMask | XkbNewKeyboardNotifyMask,
                        XkbMapNotifyMask | XkbNewKeyboardNotifyMask);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = KeyPressMask | KeyReleaseMask;
    const int screen = DefaultScreen(display);
    window_ = XCreateWindow(display, RootWindow(display, screen), 0, 0, 200, 200, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display, window_);
    XSync(display, False);
    // XSync first gets the map request processed, since focus can only go to a viewable window.
    XSetInputFocus(display, window_, RevertToPointerRoot, CurrentTime);
    XSync(display, False);
    wake_ = eventfd(0, EFD_CLOEXEC);
    display_ = display;
    thread_ = std::thread([this] { run(); });
}

XTextReader::~XTextReader() {
    if (!display_) return;
    const std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    thread_.join();
    close(wake_);
    XCloseDisplay(display_);
}

void XTextReader::run() {
    Display* display = display_;
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_, POLLIN, 0}};
    while (true) {
        // Drains events Xlib already buffered, which poll on the socket would not report.
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MappingNotify) {
                XRefreshKeyboardMapping(&event.xmapping);
            } else if (xkbEventBase_ >= 0 && event.type == xkbEventBase_) {
                auto* xkb = reinterpret_cast<XkbEvent*>(&event);
                if (xkb->any.xkb_type == XkbMapNotify) XkbRefreshKeyboardMapping(&xkb->map);
            } else if (event.type == KeyPress) {
                char bytes[32];
                KeySym keysym = NoSymbol;
                XLookupString(&event.xkey, bytes, sizeof bytes, &keysym, nullptr);
                const char32_t character = xkb_keysym_to_utf32(std::uint32_t(keysym));
                if (character == 0) continue;  // Shift and the like
                {
                    std::lock_guard lock(mutex_);
                    text_ += character;
                }
                changed_.notify_all();
            }
        }
        // A failed poll, such as one interrupted by a signal, just loops again.
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
    }
}

std::u32string XTextReader::waitFor(size_t count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    // On timeout this returns whatever arrived, possibly fewer than count.
    changed_.wait_for(lock, limit, [&] { return text_.size() >= count; });
    return text_;
}

}  // namespace brivel::test
