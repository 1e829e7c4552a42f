/*
 * Holds the X11 state that every overlay shares: Qt's own xcb connection for properties and
 * stacking, a second connection that listens to the root window, and one QML engine the overlay
 * views are created in. shared() hands out a single instance for as long as some overlay keeps it
 * alive. Each root event about a child being mapped, configured or circulated schedules a restack,
 * and the restacks of one event-loop turn are merged into one. A restack raises the kept borders
 * and then the pills, but only when the X stacking order is wrong. Changes to the work area or
 * current desktop properties emit workAreaChanged.
 */
#include "ui/overlay/X11OverlayDesktop.hpp"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QQmlEngine>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdlib>
#include <cstring>
#include <string>

namespace brivel::ui {

namespace {

// xcb replies are allocated with malloc and must be freed with free; this owns one such reply.
template <class Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

template <class Reply>
ReplyPtr<Reply> owned(Reply* reply) {
    return ReplyPtr<Reply>(reply, &std::free);
}

}  // namespace

std::shared_ptr<X11OverlayDesktop> X11OverlayDesktop::shared() {
    // Held weakly, so the instance dies with the last overlay and a later call makes a new one
    // with a fresh connection.
    static std::weak_ptr<X11OverlayDesktop> current;
    if (auto desktop = current.lock()) return desktop;
    if (!qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) return nullptr;
    int screen = 0;
    // Event masks are per client, so selecting root events on this second connection leaves the
    // mask of Qt's connection as it is, and the events arrive on a socket read here.
    xcb_connection_t* watch = xcb_connect(nullptr, &screen);
    // xcb_connect reports failure through an error-flagged connection rather than null, and that
    // connection must still be disconnected.
    if (xcb_connection_has_error(watch)) {
        xcb_disconnect(watch);
        return nullptr;
    }
    std::shared_ptr<X11OverlayDesktop> desktop(new X11OverlayDesktop(x11->connection(), watch, screen));
    current = desktop;
    return desktop;
}

X11OverlayDesktop::X11OverlayDesktop(xcb_connection_t* qt, xcb_connection_t* watch, int screen)
    : qt_(qt), watch_(watch), screen_(screen), engine_(std::make_unique<QQmlEngine>()) {
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(watch_));
    // Steps to the screen number that xcb_connect reported; roots.rem stops the walk at the last
    // screen.
    for (int i = 0; i < screen_ && roots.rem; ++i) xcb_screen_next(&roots);
    root_ = roots.data->root;
    engine_->addImportPath(QStringLiteral("qrc:/"));  // where the Brivel.Ui module lies
    workAreaAtom_ = atom("_NET_WORKAREA");
    currentDesktopAtom_ = atom("_NET_CURRENT_DESKTOP");
    // Restacking and mapping of the root's children tell when another window may have come above
    // the overlays; the root's properties carry the work area.
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(watch_, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(watch_);
    notifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(watch_), QSocketNotifier::Read);
    // readEvents runs whenever the watch connection's socket becomes readable.
    connect(notifier_.get(), &QSocketNotifier::activated, this, &X11OverlayDesktop::readEvents);
}

X11OverlayDesktop::~X11OverlayDesktop() {
    // The notifier goes before the disconnect, so it never watches a closed descriptor.
    notifier_.reset();
    engine_.reset();
    xcb_disconnect(watch_);
}

std::uint32_t X11OverlayDesktop::atom(const char* name) {
    // One round trip on Qt's connection per call. only_if_exists is 0, so an unknown name is
    // created rather than returned as none.
    auto reply = owned(xcb_intern_atom_reply(qt_, xcb_intern_atom(qt_, 0, std::uint16_t(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : std::uint32_t(XCB_ATOM_NONE);
}

bool X11OverlayDesktop::compositing() {
    const std::string selection = "_NET_WM_CM_S" + std::to_string(screen_);
    // A compositing manager owns the selection named after this screen; when it has no owner,
    // nothing composites.
    auto owner = owned(xcb_get_selection_owner_reply(qt_, xcb_get_selection_owner(qt_, atom(selection.c_str())), nullptr));
    if (!owner || owner->owner == XCB_NONE) return false;
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(qt_));
    for (int i = 0; i < screen_ && roots.rem; ++i) xcb_screen_next(&roots);
    // An owner alone is not enough: the screen must also offer a 32-bit TrueColor visual for the
    // alpha buffer the windows ask for.
    for (auto depths = xcb_screen_allowed_depths_iterator(roots.data); depths.rem; xcb_depth_next(&depths)) {
        if (depths.data->depth != 32) continue;
        for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem; xcb_visualtype_next(&visuals))
            if (visuals.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) return true;
    }
    return false;
}

std::optional<Rect> X11OverlayDesktop::workArea() {
    auto cardinals = [this](std::uint32_t property, std::uint32_t count) {
        std::vector<std::uint32_t> values;
        auto reply = owned(xcb_get_property_reply(
            qt_, xcb_get_property(qt_, 0, root_, property, XCB_ATOM_CARDINAL, 0, count), nullptr));
        // A missing property, or one of another type or format, gives an empty list.
        if (!reply || reply->format != 32 || reply->type != XCB_ATOM_CARDINAL) return values;
        const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
        // The value length is in bytes, so each 32-bit value takes 4.
        values.assign(data, data + xcb_get_property_value_length(reply.get()) / 4);
        return values;
    };
    const auto desktop = cardinals(currentDesktopAtom_, 1);
    const std::uint32_t index = desktop.empty() ? 0 : desktop.front();
    // One rectangle per desktop; a desktop number past the list means the first.
    auto areas = cardinals(workAreaAtom_, 4 * 64);
    std::size_t at = std::size_t(index) * 4;
    // Desktop 2 reads values 8 to 11; when only 8 values came back, values 0 to 3 are read
    // instead.
    if (areas.size() < at + 4) at = 0;
    if (areas.size() < at + 4) return std::nullopt;
    // x and y are read as signed, width and height as unsigned.
    const Rect area{double(std::int32_t(areas[at])), double(std::int32_t(areas[at + 1])), double(areas[at + 2]),
                    double(areas[at + 3])};
    if (area.isEmpty()) return std::nullopt;
    return area;
}

void X11OverlayDesktop::prepare(QWindow& window) {
    const auto id = xcb_window_t(window.winId());
    const xcb_atom_t type = atom("_NET_WM_WINDOW_TYPE_NOTIFICATION");
    // Written while the window is still unmapped, since makeWindow calls this right after create
    // and before any show.
    xcb_change_property(qt_, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &type);
    const xcb_atom_t states[] = {atom("_NET_WM_STATE_ABOVE"), atom("_NET_WM_STATE_STICKY"),
                                 atom("_NET_WM_STATE_SKIP_TASKBAR"), atom("_NET_WM_STATE_SKIP_PAGER")};
    xcb_change_property(qt_, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 4, states);
    const std::uint32_t everyDesktop = 0xFFFFFFFF;
    xcb_change_property(qt_, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, 32, 1,
                        &everyDesktop);
    // Flushed so the properties reach the server before the window is first shown.
    xcb_flush(qt_);
}

void X11OverlayDesktop::keepOnTop(QWindow& window, bool pill) {
    for (const auto& kept : kept_)
        if (kept.window == &window) return;
    kept_.push_back({&window, pill});
}

void X11OverlayDesktop::release(QWindow& window) {
    // Also removes entries whose window pointer has become null.
    std::erase_if(kept_, [&](const Kept& kept) { return !kept.window || kept.window == &window; });
}

void X11OverlayDesktop::restack() {
    // Cleared first, so events that arrive after this pass can schedule another one.
    restackPending_ = false;
    std::vector<std::pair<xcb_window_t, bool>> ours;  // shown windows, and whether each is a pill
    for (const auto& kept : kept_)
        if (kept.window && kept.window->isVisible()) ours.emplace_back(xcb_window_t(kept.window->winId()), kept.pill);
    // With nothing shown there is nothing to order, and the tree query is skipped.
    if (ours.empty()) return;
    auto tree = owned(xcb_query_tree_reply(qt_, xcb_query_tree(qt_, root_), nullptr));
    if (!tree) return;
    // Children come bottom first. In order: everything else, then the borders, then the pills.
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    int rank = 0;  // 0 others, 1 borders, 2 pills
    bool inOrder = true;
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()) && inOrder; ++i) {
        int childRank = 0;
        for (const auto& [id, pill] : ours)
            if (id == children[i]) childRank = pill ? 2 : 1;
        // Ranks 0,0,1,1,2 are in order. In 0,1,0 another window lies above a border, and in 2,1 a
        // border lies above a pill.
        inOrder = childRank >= rank;
        rank = childRank;
    }
    // Raising only when needed keeps this from feeding itself: each raise brings a ConfigureNotify
    // that schedules another restack, and that pass finds the order right and stops.
    if (inOrder) return;
    // Borders are raised first and pills second, so the pills end on top; within each group the
    // kept order decides.
    for (const bool pills : {false, true})
        for (const auto& kept : kept_)
            if (kept.window && kept.window->isVisible() && kept.pill == pills) kept.window->raise();
    xcb_flush(qt_);
}

void X11OverlayDesktop::scheduleRestack() {
    if (restackPending_) return;
    restackPending_ = true;
    // Many events in one read merge into one restack on the next event-loop turn.
    QTimer::singleShot(0, this, &X11OverlayDesktop::restack);
}

void X11OverlayDesktop::readEvents() {
    // Once the watch connection has an error, reading stops for good, and stacking and work area
    // changes are no longer followed.
    if (xcb_connection_has_error(watch_)) {
        notifier_->setEnabled(false);
        return;
    }
    bool workArea = false;
    while (auto* event = xcb_poll_for_event(watch_)) {
        // The top bit marks events sent by other clients; masking it treats them like the server's
        // own.
        switch (event->response_type & 0x7f) {
            case XCB_CONFIGURE_NOTIFY:
            case XCB_MAP_NOTIFY:
            case XCB_CIRCULATE_NOTIFY: scheduleRestack(); break;
            case XCB_PROPERTY_NOTIFY: {
                const auto* change = reinterpret_cast<xcb_property_notify_event_t*>(event);
                // Either atom can move the work area, because workArea reads the entry for the
                // current desktop.
                if (change->atom == workAreaAtom_ || change->atom == currentDesktopAtom_) workArea = true;
                break;
            }
            default: break;
        }
        // xcb allocates each event with malloc, so it is freed here.
        std::free(event);
    }
    // Emitted once per batch, however many property changes came in.
    if (workArea) Q_EMIT workAreaChanged();
}

}  // namespace brivel::ui
