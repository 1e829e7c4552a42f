/*
 * Opens one connection to the X server that DISPLAY names and, through it, makes and paints
 * windows, shapes them, gives them cursors and properties, warps the pointer, and reads events and
 * keyboard mappings. The constructor takes the first screen and creates one graphics context that
 * every fill shares. If the connection fails, connection_ stays null and connected() reports it;
 * the other methods expect a connection. Each method that changes the server's state ends with
 * sync, so a test may inspect the screen right after the call.
 */
#include "support/desktop/XClient.hpp"

#include "support/desktop/XAtom.hpp"

#include <poll.h>
#include <xcb/shape.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace brivel::test {

XClient::XClient() {
    connection_ = xcb_connect(nullptr, nullptr);
    // xcb_connect hands back a connection object even on failure, and that object must still be
    // released with xcb_disconnect.
    if (xcb_connection_has_error(connection_)) {
        xcb_disconnect(connection_);
        connection_ = nullptr;
        return;
    }
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    gc_ = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc_, screen_->root, 0, nullptr);
}

XClient::~XClient() {
    if (connection_) xcb_disconnect(connection_);
}

xcb_window_t XClient::openWindow(int x, int y, int width, int height, std::uint32_t rgb) {
    const xcb_window_t window = xcb_generate_id(connection_);
    // The values follow the order of the mask bits: the background pixel, then override-redirect
    // set to 1 so that no window manager places or reparents the window, then the event mask.
    const std::uint32_t values[] = {rgb, 1,
                                    XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
                                        XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION |
                                        XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen_->root, std::int16_t(x), std::int16_t(y),
                      std::uint16_t(width), std::uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(connection_, window);
    // The window must be viewable before it can take the focus, so the map is synced first. The
    // fill then paints the whole window with its colour and syncs.
    sync();
    xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    fill(window, 0, 0, width, height, rgb);
    return window;
}

void XClient::fill(xcb_window_t window, int x, int y, int width, int height, std::uint32_t rgb) {
    // The shared gc_ takes the colour as its foreground on every call, so a fill never depends on
    // an earlier one.
    xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t rect{std::int16_t(x), std::int16_t(y), std::uint16_t(width), std::uint16_t(height)};
    xcb_poly_fill_rectangle(connection_, window, gc_, 1, &rect);
    sync();
}

xcb_window_t XClient::openChild(xcb_window_t parent, int x, int y, int width, int height, std::uint32_t rgb) {
    const xcb_window_t window = xcb_generate_id(connection_);
    // Only the background pixel is set, so the child selects no events and is not
    // override-redirect. Its map is left to the sync that ends the fill.
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, parent, std::int16_t(x), std::int16_t(y),
                      std::uint16_t(width), std::uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, XCB_CW_BACK_PIXEL, &rgb);
    xcb_map_window(connection_, window);
    fill(window, 0, 0, width, height, rgb);
    return window;
}

void XClient::claim(xcb_window_t window, std::uint32_t pid, const std::string& machine) {
    auto atom = [&](const char* name) { return internAtom(connection_, name); };
    // _NET_WM_PID is one 32-bit CARDINAL, and WM_CLIENT_MACHINE is an 8-bit STRING holding the
    // machine's bytes with no terminator. Each atom costs a round trip.
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1,
                        &pid);
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom("WM_CLIENT_MACHINE"), XCB_ATOM_STRING, 8,
                        std::uint32_t(machine.size()), machine.data());
    sync();
}

void XClient::move(xcb_window_t window, int x, int y) {
    const std::uint32_t position[] = {std::uint32_t(x), std::uint32_t(y)};
    xcb_configure_window(connection_, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, position);
    sync();
}

// The ring is built from the window's current size. For a 100x80 window and a hole at (10, 20),
// 30x40: above is 100x20 at (0,0), below is 100x20 at (0,60), left is 10x40 at (0,20), and right
// is 60x40 at (40,20). SO_SET replaces the bounding shape, so the window no longer covers the
// hole.
void XClient::cutHole(xcb_window_t window, int x, int y, int width, int height) {
    auto* geometry = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
    if (!geometry) return;
    const int w = geometry->width, h = geometry->height;
    std::free(geometry);
    // Above, below, left and right of the hole.
    const xcb_rectangle_t ring[] = {
        {0, 0, std::uint16_t(w), std::uint16_t(y)},
        {0, std::int16_t(y + height), std::uint16_t(w), std::uint16_t(h - y - height)},
        {0, std::int16_t(y), std::uint16_t(x), std::uint16_t(height)},
        {std::int16_t(x + width), std::int16_t(y), std::uint16_t(w - x - width), std::uint16_t(height)},
    };
    xcb_shape_rectangles(connection_, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED, window, 0, 0,
                         4, ring);
    sync();
}

// The lambda makes a 1-bit pixmap cleared to 0, then sets its left shownWidth columns to 1. The
// source is all ones, so every pixel takes the foreground colour: red 0xffff, green 0, blue 0. The
// mask keeps only the left columns, so with the default of 8 the right half of the 16-pixel square
// is transparent.
void XClient::setBoxCursor(xcb_window_t window, int shownWidth) {
    auto bitmap = [&](int shownWidth) {
        const xcb_pixmap_t pixmap = xcb_generate_id(connection_);
        xcb_create_pixmap(connection_, 1, pixmap, screen_->root, kBoxCursorSize, kBoxCursorSize);
        const xcb_gcontext_t gc = xcb_generate_id(connection_);
        std::uint32_t bit = 0;
        xcb_create_gc(connection_, gc, pixmap, XCB_GC_FOREGROUND, &bit);
        const xcb_rectangle_t all{0, 0, kBoxCursorSize, kBoxCursorSize};
        xcb_poly_fill_rectangle(connection_, pixmap, gc, 1, &all);
        bit = 1;
        xcb_change_gc(connection_, gc, XCB_GC_FOREGROUND, &bit);
        const xcb_rectangle_t shown{0, 0, std::uint16_t(shownWidth), kBoxCursorSize};
        xcb_poly_fill_rectangle(connection_, pixmap, gc, 1, &shown);
        xcb_free_gc(connection_, gc);
        return pixmap;
    };
    const xcb_pixmap_t source = bitmap(kBoxCursorSize), mask = bitmap(shownWidth);
    const xcb_cursor_t cursor = xcb_generate_id(connection_);
    xcb_create_cursor(connection_, cursor, source, mask, 0xffff, 0, 0, 0, 0, 0xffff, kBoxHotX, kBoxHotY);
    xcb_change_window_attributes(connection_, window, XCB_CW_CURSOR, &cursor);
    // The window keeps the cursor; the client's handles on it and its bitmaps can go.
    xcb_free_cursor(connection_, cursor);
    xcb_free_pixmap(connection_, source);
    xcb_free_pixmap(connection_, mask);
    sync();
}

void XClient::warpPointer(int x, int y) {
    xcb_warp_pointer(connection_, XCB_NONE, screen_->root, 0, 0, 0, 0, std::int16_t(x), std::int16_t(y));
    sync();
}

// GetInputFocus has a reply, and the server answers requests in order. Waiting for that reply
// therefore means every request sent before it has been handled. The reply itself is thrown away.
void XClient::sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

// Events already queued come first. Otherwise the method waits on the connection's socket for the
// whole milliseconds left, then looks again. When the deadline has passed, or is less than a
// millisecond away, it returns an empty pointer. Events are freed with std::free because xcb
// allocates them.
std::unique_ptr<xcb_generic_event_t, void (*)(void*)> XClient::nextEvent(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
        if (auto* event = xcb_poll_for_event(connection_)) return {event, std::free};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {nullptr, std::free};
        pollfd fd{xcb_get_file_descriptor(connection_), POLLIN, 0};
        poll(&fd, 1, int(left.count()));
    }
}

// Asks for the mapping of this one keycode, whose keysyms list its levels. Unshifted gives the
// first. Shifted gives the second when it exists and is nonzero, and otherwise falls back to the
// first. With no reply or no keysym the result is 0.
std::uint32_t XClient::keysym(std::uint8_t keycode, bool shifted) {
    auto* reply = xcb_get_keyboard_mapping_reply(connection_, xcb_get_keyboard_mapping(connection_, keycode, 1), nullptr);
    if (!reply) return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    const int count = xcb_get_keyboard_mapping_keysyms_length(reply);
    std::uint32_t result = 0;
    if (count > 0) result = syms[0];
    if (shifted && count > 1 && syms[1] != 0) result = syms[1];
    std::free(reply);
    return result;
}

}  // namespace brivel::test
