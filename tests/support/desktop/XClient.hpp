#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace brivel::test {

// A small X client for tests: windows that draw colours and record input.
class XClient {
public:
    XClient();
    ~XClient();
    bool connected() const { return connection_ != nullptr; }
    xcb_connection_t* get() const { return connection_; }

    // A mapped override-redirect window at root coordinates that receives keyboard, button and
    // motion events, and has the input focus.
    xcb_window_t openWindow(int x, int y, int width, int height, std::uint32_t rgb);
    void fill(xcb_window_t window, int x, int y, int width, int height, std::uint32_t rgb);
    // A mapped window inside another, at coordinates relative to it, as a window manager's frame
    // holds a program's window.
    xcb_window_t openChild(xcb_window_t parent, int x, int y, int width, int height, std::uint32_t rgb);
    // Says which process on which machine made the window, as toolkits do (_NET_WM_PID and
    // WM_CLIENT_MACHINE).
    void claim(xcb_window_t window, std::uint32_t pid, const std::string& machine);
    // Moves the window within its parent.
    void move(xcb_window_t window, int x, int y);
    // Shapes the window into a ring: the rectangle at window coordinates is left out of it.
    void cutHole(xcb_window_t window, int x, int y, int width, int height);
    xcb_window_t root() const { return screen_->root; }
    // Gives the window a pointer of its own: kBoxCursorSize pixels square, hot spot (kBoxHotX,
    // kBoxHotY), its left `shownWidth` columns opaque red and the rest not shown.
    static constexpr int kBoxCursorSize = 16, kBoxHotX = 3, kBoxHotY = 5;
    void setBoxCursor(xcb_window_t window, int shownWidth = kBoxCursorSize / 2);
    // Moves the pointer to root coordinates, as a local mouse would.
    void warpPointer(int x, int y);
    // Waits until the server has handled everything sent so far.
    void sync();

    // The next event, or none after `seconds`.
    std::unique_ptr<xcb_generic_event_t, void (*)(void*)> nextEvent(double seconds);
    // The keysym a key code gives now, at level 2 when shifted.
    std::uint32_t keysym(std::uint8_t keycode, bool shifted);

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    xcb_gcontext_t gc_ = 0;
};

}  // namespace brivel::test
