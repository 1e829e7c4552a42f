/*
 * Opens an X connection from DISPLAY and picks the screen that the display name selects. It also
 * lists the active RandR monitors, interns atoms, sends a hand-built RandR SetMonitor request and
 * turns X errors into text. Each reply is held in a Reply, and every call here needs a Connection
 * that is already open.
 */
#include "platform/linux/x11/Xcb.hpp"

#include <sys/uio.h>
#include <xcb/randr.h>
#include <xcb/xcbext.h>

#include <cstdlib>

namespace brivel::xcb {

std::unique_ptr<Connection> Connection::open(std::string& error) {
    const char* name = std::getenv("DISPLAY");
    // An unset or empty DISPLAY is refused before any connection is tried.
    if (!name || !*name) {
        error = "No X display is set (DISPLAY is empty)";
        return nullptr;
    }
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(name, &screenNumber);
    // xcb_connect returns a connection object even when it fails, so that object is still
    // disconnected here.
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        error = std::string("Cannot connect to the X display ") + name;
        return nullptr;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // Steps to the screen number taken from the display name; a number past the last screen leaves
    // rem at zero.
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
        xcb_disconnect(connection);
        error = std::string("The X display ") + name + " has no screen";
        return nullptr;
    }
    return std::unique_ptr<Connection>(new Connection(connection, it.data));
}

Connection::~Connection() { xcb_disconnect(connection_); }

bool Connection::hasMonitors() {
    Reply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(connection_, xcb_randr_query_version(connection_, 1, 5), nullptr));
    if (!version) return false;
    // Monitor requests arrived in RandR 1.5, so any older answer counts as having no monitors.
    return version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 5);
}

std::vector<DisplayDescription> monitors(Connection& connection) {
    xcb_connection_t* c = connection.get();
    Reply<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, connection.root(), 1), nullptr));
    if (!reply) return {};

    std::vector<DisplayDescription> list;
    std::vector<xcb_get_atom_name_cookie_t> names;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* info = it.data;
        DisplayDescription display;
        // The id is the monitor's name atom, and findMonitor matches on that atom.
        display.id = info->name;
        display.bounds = Rect{double(info->x), double(info->y), double(info->width), double(info->height)};
        display.primary = info->primary != 0;
        list.push_back(display);
        names.push_back(xcb_get_atom_name(c, info->name));
    }
    // Names are asked for all at once so the list costs two round trips, not one per monitor.
    for (size_t i = 0; i < list.size(); ++i) {
        Reply<xcb_get_atom_name_reply_t> name(xcb_get_atom_name_reply(c, names[i], nullptr));
        if (name)
            list[i].name.assign(xcb_get_atom_name_name(name.get()), size_t(xcb_get_atom_name_name_length(name.get())));
        // A missing or empty atom name falls back to "Display", so every entry has a name.
        if (list[i].name.empty()) list[i].name = "Display";
    }
    return list;
}

xcb_atom_t internAtom(Connection& connection, const std::string& name) {
    xcb_connection_t* c = connection.get();
    // The request's name length is 16 bits, so a longer name gets XCB_ATOM_NONE without being
    // sent.
    if (name.size() > 0xffff) return XCB_ATOM_NONE;
    Reply<xcb_intern_atom_reply_t> atom(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(name.size()), name.data()), nullptr));
    if (!atom) return XCB_ATOM_NONE;
    return atom->atom;
}

std::optional<DisplayDescription> findMonitor(const std::vector<DisplayDescription>& list, std::uint32_t id) {
    for (const auto& display : list)
        if (display.id == id) return display;
    return std::nullopt;
}

xcb_void_cookie_t setMonitorChecked(Connection& connection, const xcb_randr_monitor_info_t& monitor) {
    struct Header {
        std::uint8_t major = 0, minor = 0;  // filled in by XCB
        std::uint16_t length = 0;
        xcb_window_t window;
    } header{0, 0, 0, connection.root()};
    // The two parts must match the wire layout: an 8-byte header plus a 24-byte monitor record, 32
    // bytes in all.
    static_assert(sizeof(Header) == 8 && sizeof(xcb_randr_monitor_info_t) == 24);
    xcb_randr_monitor_info_t copy = monitor;
    // The count must be zero because no output list is sent after the record.
    copy.nOutput = 0;  // no outputs follow
    // XCB writes its own prefix into the two entries before the ones handed to it.
    iovec parts[4];
    parts[2] = {&header, sizeof header};
    parts[3] = {&copy, sizeof copy};
    // Two parts under the RandR extension, and isvoid set because SetMonitor has no reply.
    xcb_protocol_request_t request{2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
    // The request is checked, so any error comes back through this cookie for the caller to check.
    return {xcb_send_request(connection.get(), XCB_REQUEST_CHECKED, parts + 2, &request)};
}

std::string describe(const xcb_generic_error_t* error) {
    if (!error) return "unknown error";
    // For example, error code 8 on request 140.43 becomes "X error 8 (request 140.43)".
    return "X error " + std::to_string(int(error->error_code)) + " (request " + std::to_string(int(error->major_code)) +
           "." + std::to_string(int(error->minor_code)) + ")";
}

}  // namespace brivel::xcb
