#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/Published.hpp"

namespace brivel {

// A colour with 8 bits per channel.
struct RgbColor {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    bool operator==(const RgbColor&) const = default;
};

// The colours the desktop's system tray asks its icons to draw in, so that they suit its panel
// whatever the program's own look. Main queue only.
class TrayColors {
public:
    virtual ~TrayColors() = default;

    // The colour the tray draws its own symbols in; none while no tray names one.
    virtual std::optional<RgbColor> foreground() const = 0;
    // The handler sees every later change (the tray's colours, or another tray), not the current value.
    [[nodiscard]] virtual Subscription subscribe(std::function<void(std::optional<RgbColor>)> handler) = 0;
};

using TrayColorsPtr = std::shared_ptr<TrayColors>;

}  // namespace brivel
