#pragma once

// Included only by .cpp files: it pulls in XCB.
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdint>
#include <string>

namespace brivel::xcb {

// What this program's own windows show of the screen, for a capture that leaves the host out of
// what it watches. Without a compositor their pixels cannot be taken out of the picture, but their
// changes can be kept from counting as changes of the desktop: the border and the pill of a live
// session animate, and a viewer watching a still desktop must not be sent a frame for each step.
//
// A window is this program's when its `_NET_WM_PID` is this process's id and its
// `WM_CLIENT_MACHINE`, where set, names this machine; a window manager's frame counts through the
// client inside it. Only the part no other window covers is left out, so what another program
// draws over one of our windows still counts.
class OwnWindows {
public:
    // Asks the server for the structure events of the root's children on this connection.
    OwnWindows(xcb_connection_t* connection, xcb_window_t root);
    ~OwnWindows();
    OwnWindows(const OwnWindows&) = delete;
    OwnWindows& operator=(const OwnWindows&) = delete;

    // Notes an event read from the connection: a window mapped, moved, restacked, reshaped or
    // gone makes the known area stale.
    void notice(const xcb_generic_event_t& event);

    // Whether any window of ours was shown when last looked at.
    bool any() const { return any_; }

    // Takes the visible parts of our windows out of `region` (root coordinates), on the server.
    void subtractFrom(xcb_xfixes_region_t region);

private:
    void refresh();
    bool isOurs(xcb_get_property_reply_t* pid, xcb_get_property_reply_t* machine) const;

    xcb_connection_t* connection_;
    xcb_window_t root_;
    xcb_atom_t pidAtom_ = XCB_NONE, machineAtom_ = XCB_NONE;
    std::uint8_t shapeEvent_ = 0;  // none without the SHAPE extension: then no window has a shape
    std::string hostName_;
    xcb_xfixes_region_t visible_ = 0;  // ours and not covered, in root coordinates
    xcb_xfixes_region_t part_ = 0, covered_ = 0;  // scratch ids for one refresh
    bool stale_ = true;
    bool any_ = false;
};

}  // namespace brivel::xcb
