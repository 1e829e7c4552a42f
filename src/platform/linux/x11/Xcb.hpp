#pragma once

// XCB helpers shared by the X11 services. Included only by .cpp files: it pulls in XCB.
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Displays.hpp"

namespace brivel::xcb {

struct FreeReply {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

// One connection to the X server named by DISPLAY, with its default screen.
class Connection {
public:
    // None, with a readable reason in `error`, when the server cannot be reached.
    static std::unique_ptr<Connection> open(std::string& error);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    xcb_connection_t* get() const { return connection_; }
    xcb_screen_t* screen() const { return screen_; }
    xcb_window_t root() const { return screen_->root; }
    bool broken() const { return xcb_connection_has_error(connection_) != 0; }
    // Whether the server offers RandR 1.5 or later (monitors).
    bool hasMonitors();

private:
    Connection(xcb_connection_t* connection, xcb_screen_t* screen) : connection_(connection), screen_(screen) {}
    xcb_connection_t* connection_;
    xcb_screen_t* screen_;
};

// The RandR 1.5 monitors of the root window, in the server's order; empty on failure.
std::vector<DisplayDescription> monitors(Connection& connection);

// The atom of a name, made when the server does not know it yet; XCB_ATOM_NONE on failure.
xcb_atom_t internAtom(Connection& connection, const std::string& name);

std::optional<DisplayDescription> findMonitor(const std::vector<DisplayDescription>& list, std::uint32_t id);

// Adds or replaces a RandR monitor (checked). libxcb 1.15's generated SetMonitor request closes
// the connection (request length exceeded), so this one is laid out by hand.
xcb_void_cookie_t setMonitorChecked(Connection& connection, const xcb_randr_monitor_info_t& monitor);

// The text of a failed checked request, for error messages.
std::string describe(const xcb_generic_error_t* error);

}  // namespace brivel::xcb
