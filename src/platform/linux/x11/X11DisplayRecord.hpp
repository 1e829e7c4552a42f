#pragma once

// Included only by .cpp files: it pulls in XCB.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/x11/Xcb.hpp"

namespace brivel {

// One extra display as the X server knows it: its monitor, and for a virtual head of the driver
// the output, CRTC and mode that show it (0 for a monitor over free room of the screen).
struct RecordedDisplay {
    std::uint32_t monitor = 0;
    std::uint32_t output = 0, crtc = 0, mode = 0;
    bool operator==(const RecordedDisplay&) const = default;
};

// What one run of this program made on an X server, kept on the server itself, where the next
// run finds it when this one ended without taking its displays away (killed, crashed).
//
// A record is a property of the root window, and a selection of the same name that its maker
// owns through a window of its connection. The server lets the selection go when the
// connection closes, however the process ended, so a record whose selection has no owner is a
// leftover. The name holds the process id and a random part: hosts of other users, sessions or
// machines on the same server each have their own, and never take each other's.
class X11DisplayRecord {
public:
    struct Contents {
        std::vector<RecordedDisplay> displays;
        // The screen's size before a virtual head made it grow: what it shrinks back to.
        std::optional<std::pair<int, int>> rootBeforeGrowth;
    };

    explicit X11DisplayRecord(xcb::Connection& connection) : connection_(connection) {}
    X11DisplayRecord(const X11DisplayRecord&) = delete;
    X11DisplayRecord& operator=(const X11DisplayRecord&) = delete;

    // Replaces this run's record; an empty one is deleted. The first write claims the name.
    // False when the server refused the name or the selection.
    bool write(const Contents& contents);

    // The records of runs that have ended, each taken off the server in the same request that
    // reads it, so that two starts never both act on one.
    static std::vector<Contents> takeAbandoned(xcb::Connection& connection);

    static constexpr const char* kNamePrefix = "_BRIVEL_EXTRA_DISPLAYS_";

private:
    bool claim();

    xcb::Connection& connection_;
    xcb_atom_t name_ = XCB_ATOM_NONE;
    xcb_window_t owner_ = XCB_WINDOW_NONE;
};

}  // namespace brivel
