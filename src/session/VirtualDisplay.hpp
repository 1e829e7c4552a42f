#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Displays.hpp"

namespace brivel {

// One extra display made for a viewer. It exists on the desktop for as long as this object
// does: the owner holds the only one, and dropping it removes the display.
class VirtualDisplay {
public:
    static constexpr int kMinimumWidth = 640, kMinimumHeight = 480;

    struct Request {
        std::string name;
        std::uint32_t serial = 0;
        double pixelWidth = 0, pixelHeight = 0;
        std::int64_t scale = 1;
        double pixelsPerInch = 0;
    };

    // Rounds the size to whole pixels, then down to even ones, and asks the desktop for the
    // display. None when the request is refused: below 640x480, a scale other than 1 or 2, a
    // density that is not a positive number, a side that no display can have, or the desktop
    // says no (its reason in `error`, when given).
    static std::unique_ptr<VirtualDisplay> create(std::shared_ptr<Displays> displays, const Request& request,
                                                  std::string* error = nullptr);
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // Never 0.
    std::uint32_t displayID() const { return displayID_; }
    // Pixels divided by the scale.
    double pointWidth() const { return pointWidth_; }
    double pointHeight() const { return pointHeight_; }
    // Whether the desktop still lists it (someone else may have removed it).
    bool isOnline() const { return displays_->find(displayID_).has_value(); }

    // A stable 32-bit serial for a text: FNV-1a over its bytes, never 0 or 1.
    static std::uint32_t serial(std::string_view text);

private:
    VirtualDisplay(std::shared_ptr<Displays> displays, std::uint32_t id, double pointWidth, double pointHeight)
        : displays_(std::move(displays)), displayID_(id), pointWidth_(pointWidth), pointHeight_(pointHeight) {}

    std::shared_ptr<Displays> displays_;
    std::uint32_t displayID_;
    double pointWidth_, pointHeight_;
};

}  // namespace brivel
