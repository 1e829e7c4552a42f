#include "platform/linux/x11/OwnWindows.hpp"

#include <unistd.h>
#include <xcb/shape.h>

#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/linux/x11/Xcb.hpp"

namespace brivel::xcb {

namespace {

// A window manager's frame holds our client directly or through one wrapper.
constexpr int kSearchDepth = 3;

xcb_atom_t internAtom(xcb_connection_t* c, xcb_intern_atom_cookie_t cookie) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr));
    return reply ? reply->atom : XCB_NONE;
}

xcb_intern_atom_cookie_t askAtom(xcb_connection_t* c, const char* name) {
    return xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name);
}

std::string thisHostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

// A window to look at, with the root position of its parent's origin and the root child it is in.
struct Candidate {
    xcb_window_t window;
    int parentX, parentY;
    size_t top;
};

struct Description {
    Reply<xcb_get_window_attributes_reply_t> attributes;
    Reply<xcb_get_geometry_reply_t> geometry;
    Reply<xcb_get_property_reply_t> pid, machine;

    bool shown() const {
        return attributes && geometry && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
               attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
    }
    bool hasPid() const { return pid && xcb_get_property_value_length(pid.get()) > 0; }
};

// One round trip for all of them; a window gone meanwhile has no replies.
std::vector<Description> describe(xcb_connection_t* c, const std::vector<Candidate>& candidates, xcb_atom_t pidAtom,
                                  xcb_atom_t machineAtom) {
    struct Cookies {
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
        xcb_get_property_cookie_t pid, machine;
    };
    std::vector<Cookies> cookies;
    cookies.reserve(candidates.size());
    for (const Candidate& candidate : candidates)
        cookies.push_back({xcb_get_window_attributes(c, candidate.window), xcb_get_geometry(c, candidate.window),
                           xcb_get_property(c, 0, candidate.window, pidAtom, XCB_ATOM_CARDINAL, 0, 1),
                           xcb_get_property(c, 0, candidate.window, machineAtom, XCB_ATOM_STRING, 0, 64)});
    std::vector<Description> descriptions(candidates.size());
    for (size_t i = 0; i < cookies.size(); ++i) {
        descriptions[i].attributes.reset(xcb_get_window_attributes_reply(c, cookies[i].attributes, nullptr));
        descriptions[i].geometry.reset(xcb_get_geometry_reply(c, cookies[i].geometry, nullptr));
        descriptions[i].pid.reset(xcb_get_property_reply(c, cookies[i].pid, nullptr));
        descriptions[i].machine.reset(xcb_get_property_reply(c, cookies[i].machine, nullptr));
    }
    return descriptions;
}

// The children of each window, in stacking order from the bottom, one round trip for all.
std::vector<std::vector<xcb_window_t>> childrenOf(xcb_connection_t* c, const std::vector<xcb_window_t>& windows) {
    std::vector<xcb_query_tree_cookie_t> cookies;
    cookies.reserve(windows.size());
    for (xcb_window_t window : windows) cookies.push_back(xcb_query_tree(c, window));
    std::vector<std::vector<xcb_window_t>> children(windows.size());
    for (size_t i = 0; i < cookies.size(); ++i) {
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, cookies[i], nullptr));
        if (!tree) continue;
        const xcb_window_t* list = xcb_query_tree_children(tree.get());
        children[i].assign(list, list + xcb_query_tree_children_length(tree.get()));
    }
    return children;
}

}  // namespace

OwnWindows::OwnWindows(xcb_connection_t* connection, xcb_window_t root)
    : connection_(connection), root_(root), hostName_(thisHostName()) {
    const auto pid = askAtom(connection_, "_NET_WM_PID"), machine = askAtom(connection_, "WM_CLIENT_MACHINE");
    pidAtom_ = internAtom(connection_, pid);
    machineAtom_ = internAtom(connection_, machine);
    if (const auto* shape = xcb_get_extension_data(connection_, &xcb_shape_id); shape && shape->present)
        shapeEvent_ = std::uint8_t(shape->first_event + XCB_SHAPE_NOTIFY);
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
    visible_ = xcb_generate_id(connection_);
    xcb_xfixes_create_region(connection_, visible_, 0, nullptr);
    // Made and destroyed again by each refresh under the same ids.
    part_ = xcb_generate_id(connection_);
    covered_ = xcb_generate_id(connection_);
}

OwnWindows::~OwnWindows() { xcb_xfixes_destroy_region(connection_, visible_); }

void OwnWindows::notice(const xcb_generic_event_t& event) {
    const std::uint8_t type = event.response_type & 0x7f;
    if (shapeEvent_ && type == shapeEvent_) {
        stale_ = true;
        return;
    }
    switch (type) {
    case XCB_MAP_NOTIFY:
    case XCB_UNMAP_NOTIFY:
    case XCB_DESTROY_NOTIFY:
    case XCB_CONFIGURE_NOTIFY:
    case XCB_REPARENT_NOTIFY:
    case XCB_GRAVITY_NOTIFY:
    case XCB_CIRCULATE_NOTIFY:
        stale_ = true;
        break;
    default:
        break;
    }
}

void OwnWindows::subtractFrom(xcb_xfixes_region_t region) {
    if (std::exchange(stale_, false)) refresh();
    if (any_) xcb_xfixes_subtract_region(connection_, region, visible_, region);
}

bool OwnWindows::isOurs(xcb_get_property_reply_t* pid, xcb_get_property_reply_t* machine) const {
    if (!pid || pid->format != 32 || xcb_get_property_value_length(pid) != 4) return false;
    std::uint32_t value = 0;
    std::memcpy(&value, xcb_get_property_value(pid), sizeof value);
    if (value != std::uint32_t(getpid())) return false;
    if (!machine || xcb_get_property_value_length(machine) == 0) return true;
    const auto* name = static_cast<const char*>(xcb_get_property_value(machine));
    return std::string(name, size_t(xcb_get_property_value_length(machine))) == hostName_;
}

void OwnWindows::refresh() {
    xcb_connection_t* c = connection_;
    any_ = false;
    xcb_xfixes_set_region(c, visible_, 0, nullptr);

    const auto roots = childrenOf(c, {root_});
    std::vector<Candidate> candidates;
    for (xcb_window_t window : roots.front()) candidates.push_back({window, 0, 0, candidates.size()});

    // Per root child: the rectangle it covers when shown, and our windows inside it with their
    // origins in root coordinates.
    struct Placed {
        xcb_window_t window;
        int originX, originY;
    };
    struct Top {
        std::optional<xcb_rectangle_t> covers;
        std::vector<Placed> ours;
        bool isOurs = false;  // the root child itself, not a frame around one of ours
    };
    std::vector<Top> tops(candidates.size());
    for (int depth = 0; depth < kSearchDepth && !candidates.empty(); ++depth) {
        const auto descriptions = describe(c, candidates, pidAtom_, machineAtom_);
        std::vector<Candidate> searchInside;
        for (size_t i = 0; i < candidates.size(); ++i) {
            const Description& d = descriptions[i];
            if (!d.shown()) continue;
            const int border = d.geometry->border_width;
            const int x = candidates[i].parentX + d.geometry->x, y = candidates[i].parentY + d.geometry->y;
            Top& top = tops[candidates[i].top];
            if (depth == 0)
                top.covers = xcb_rectangle_t{std::int16_t(x), std::int16_t(y), std::uint16_t(d.geometry->width + 2 * border),
                                             std::uint16_t(d.geometry->height + 2 * border)};
            if (isOurs(d.pid.get(), d.machine.get())) {
                top.ours.push_back({candidates[i].window, x + border, y + border});
                if (depth == 0) top.isOurs = true;
            }
            else if (!d.hasPid())  // perhaps a frame: our client may be inside
                searchInside.push_back({candidates[i].window, x + border, y + border, candidates[i].top});
        }
        if (depth + 1 == kSearchDepth) break;
        std::vector<xcb_window_t> parents;
        for (const Candidate& parent : searchInside) {
            // A client moved, resized or unmapped inside a frame that stays put is told only to
            // those who watch the frame.
            const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
            xcb_change_window_attributes(c, parent.window, XCB_CW_EVENT_MASK, &mask);
            parents.push_back(parent.window);
        }
        const auto children = childrenOf(c, parents);
        candidates.clear();
        for (size_t i = 0; i < searchInside.size(); ++i)
            for (xcb_window_t child : children[i])
                candidates.push_back({child, searchInside[i].parentX, searchInside[i].parentY, searchInside[i].top});
    }

    // From the top of the stack down: each of our windows counts only where nothing above covers it.
    std::vector<xcb_rectangle_t> above;
    const xcb_xfixes_region_t part = part_, covered = covered_;
    for (size_t i = tops.size(); i-- > 0;) {
        if (!tops[i].covers) continue;
        for (const Placed& ours : tops[i].ours) {
            // The window's shape, relative to its origin: a ring leaves its inside to the desktop.
            // Asked for its changes first, so that none falls between reading it and hearing of it.
            if (shapeEvent_) xcb_shape_select_input(c, ours.window, 1);
            xcb_xfixes_create_region_from_window(c, part, ours.window, XCB_SHAPE_SK_BOUNDING);
            xcb_xfixes_translate_region(c, part, std::int16_t(ours.originX), std::int16_t(ours.originY));
            xcb_xfixes_create_region(c, covered, std::uint32_t(above.size()), above.data());
            xcb_xfixes_subtract_region(c, part, covered, part);
            xcb_xfixes_union_region(c, visible_, part, visible_);
            xcb_xfixes_destroy_region(c, covered);
            xcb_xfixes_destroy_region(c, part);
            any_ = true;
        }
        // Ours over ours hides nothing that counts. Another program's window hides what is below
        // it, taken as its whole rectangle: a shaped one then hides too much, so its changes
        // there are sent rather than lost.
        if (!tops[i].isOurs) above.push_back(*tops[i].covers);
    }
}

}  // namespace brivel::xcb
