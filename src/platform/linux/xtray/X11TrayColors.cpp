#include "platform/linux/xtray/X11TrayColors.hpp"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <QSocketNotifier>

#include <algorithm>

#include "platform/linux/x11/Xcb.hpp"

namespace brivel {
namespace {

// Red, green and blue of the foreground, then of the error, warning and success colours.
constexpr std::uint32_t kColorsLength = 12;

// The number of the connection's screen among the server's screens: the tray selection's suffix.
int screenNumber(const xcb::Connection& connection) {
    int number = 0;
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(connection.get())); it.rem; xcb_screen_next(&it), ++number)
        if (it.data->root == connection.root()) return number;
    return 0;
}

std::uint8_t channel(std::uint32_t sixteenBits) {
    return std::uint8_t((std::min<std::uint32_t>(sixteenBits, 65535) * 255 + 32767) / 65535);
}

}  // namespace

std::optional<RgbColor> X11TrayColors::foregroundOf(std::span<const std::uint32_t> colors) {
    if (colors.size() < 3) return std::nullopt;
    return RgbColor{channel(colors[0]), channel(colors[1]), channel(colors[2])};
}

std::shared_ptr<X11TrayColors> X11TrayColors::create(std::string& error) {
    auto connection = xcb::Connection::open(error);
    if (!connection) return nullptr;
    xcb_connection_t* c = connection->get();
    xcb::Reply<xcb_xfixes_query_version_reply_t> version(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 1, 0), nullptr));
    if (!version) {
        error = "The X server has no XFixes extension to follow the system tray with";
        return nullptr;
    }
    std::shared_ptr<X11TrayColors> colors(new X11TrayColors(std::move(connection)));
    colors->start();
    return colors;
}

X11TrayColors::X11TrayColors(std::unique_ptr<xcb::Connection> connection) : connection_(std::move(connection)) {}

X11TrayColors::~X11TrayColors() = default;

void X11TrayColors::start() {
    xcb_connection_t* c = connection_->get();
    selection_ = xcb::internAtom(*connection_, "_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber(*connection_)));
    colorsAtom_ = xcb::internAtom(*connection_, "_NET_SYSTEM_TRAY_COLORS");
    selectionNotify_ = xcb_get_extension_data(c, &xcb_xfixes_id)->first_event + XCB_XFIXES_SELECTION_NOTIFY;
    // A tray that starts, quits or dies changes the selection's owner.
    xcb_xfixes_select_selection_input(c, connection_->root(), selection_,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    notifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(c), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { readEvents(); });
    refresh();
    // Events that came in while the first read waited for its replies are in XCB's queue already,
    // where the socket's readiness no longer shows them.
    readEvents();
}

Subscription X11TrayColors::subscribe(std::function<void(std::optional<RgbColor>)> handler) {
    return foreground_.subscribe([handler = std::move(handler)](const std::optional<RgbColor>& color) { handler(color); });
}

void X11TrayColors::refresh() {
    xcb_connection_t* c = connection_->get();
    xcb::Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection_), nullptr));
    const xcb_window_t window = owner ? owner->owner : xcb_window_t(XCB_WINDOW_NONE);
    if (window != owner_ && window != XCB_WINDOW_NONE) {
        // Watched before it is read, so that a change in between is not missed. A window that is
        // gone already answers with an error event, which changes nothing.
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &mask);
    }
    owner_ = window;
    std::optional<RgbColor> foreground;
    if (window != XCB_WINDOW_NONE) {
        xcb::Reply<xcb_get_property_reply_t> property(xcb_get_property_reply(
            c, xcb_get_property(c, 0, window, colorsAtom_, XCB_ATOM_CARDINAL, 0, kColorsLength), nullptr));
        if (property && property->format == 32) {
            const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(property.get()));
            const auto count = std::size_t(xcb_get_property_value_length(property.get())) / 4;
            foreground = foregroundOf({values, count});
        }
    }
    foreground_.set(foreground);
}

bool X11TrayColors::concernsColors(std::uint8_t type, const void* event) const {
    if (type == selectionNotify_) return true;
    if (type != XCB_PROPERTY_NOTIFY) return false;
    const auto* property = static_cast<const xcb_property_notify_event_t*>(event);
    return property->window == owner_ && property->atom == colorsAtom_;
}

void X11TrayColors::readEvents() {
    xcb_connection_t* c = connection_->get();
    for (;;) {
        bool stale = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            stale = concernsColors(event->response_type & 0x7f, event) || stale;
            std::free(event);
        }
        if (connection_->broken()) {
            // The server went away: its socket would stay readable for ever.
            notifier_->setEnabled(false);
            return;
        }
        if (!stale) return;
        refresh();
    }
}

}  // namespace brivel
