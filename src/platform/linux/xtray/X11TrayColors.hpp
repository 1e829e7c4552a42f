#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/TrayColors.hpp"

class QSocketNotifier;

namespace brivel {

namespace xcb {
class Connection;
}

// The foreground colour an XEmbed tray manager publishes in the _NET_SYSTEM_TRAY_COLORS property
// of the window that owns the screen's _NET_SYSTEM_TRAY_S<n> selection. A tray that starts, stops
// or changes its colours later is followed (XFixes selection events and the property's changes).
// GUI thread only: the connection's events come through Qt's event loop.
class X11TrayColors final : public TrayColors {
public:
    // None, with the reason in `error`, when the X server named by DISPLAY cannot be reached.
    static std::shared_ptr<X11TrayColors> create(std::string& error);
    ~X11TrayColors() override;
    X11TrayColors(const X11TrayColors&) = delete;
    X11TrayColors& operator=(const X11TrayColors&) = delete;

    std::optional<RgbColor> foreground() const override { return *foreground_; }
    Subscription subscribe(std::function<void(std::optional<RgbColor>)> handler) override;

    // The foreground of a _NET_SYSTEM_TRAY_COLORS value: its first three cardinals, red, green
    // and blue from 0 to 65535; none when the value is shorter.
    static std::optional<RgbColor> foregroundOf(std::span<const std::uint32_t> colors);

private:
    explicit X11TrayColors(std::unique_ptr<xcb::Connection> connection);
    void start();
    // Reads the tray's window and its colours again, and watches a new window for changes.
    void refresh();
    // Handles what the server sent; reads again while an event says the colours may have changed.
    void readEvents();
    bool concernsColors(std::uint8_t type, const void* event) const;

    std::unique_ptr<xcb::Connection> connection_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::uint32_t selection_ = 0;
    std::uint32_t colorsAtom_ = 0;
    std::uint8_t selectionNotify_ = 0;
    std::uint32_t owner_ = 0;
    Published<std::optional<RgbColor>> foreground_;
};

}  // namespace brivel
