/*
 * Checks a viewer's requested size, scale and density, asks Displays to add the display, and wraps
 * the returned id so the destructor removes it again. serial hashes a text into a stable 32-bit
 * number.
 */
#include "session/VirtualDisplay.hpp"

#include <cmath>
#include <limits>

namespace brivel {

std::unique_ptr<VirtualDisplay> VirtualDisplay::create(std::shared_ptr<Displays> displays, const Request& request,
                                                       std::string* error) {
    auto refuse = [&](std::string reason) -> std::unique_ptr<VirtualDisplay> {
        if (error) *error = std::move(reason);
        return nullptr;
    };
    // Rounds before checking, so 639.5 becomes 640 and passes the 640 minimum.
    const double width = std::round(request.pixelWidth), height = std::round(request.pixelHeight);
    // Written so that NaN fails too.
    if (!(width >= kMinimumWidth) || !(height >= kMinimumHeight)) return refuse("smaller than 640x480");
    if (request.scale != 1 && request.scale != 2) return refuse("a scale other than 1 or 2");
    if (!std::isfinite(request.pixelsPerInch) || !(request.pixelsPerInch > 0)) return refuse("no pixel density");
    // The viewer's message carries any integer; no desktop has a side past the int range (an X
    // screen stops at 32767), and beyond it the conversion would be undefined.
    constexpr double kLargest = std::numeric_limits<int>::max();
    if (width > kLargest || height > kLargest) return refuse("larger than any display");

    // Clearing the low bit rounds down to even, so 1281 becomes 1280. This also makes the division
    // by a scale of 2 below exact.
    const int evenWidth = int(width) & ~1, evenHeight = int(height) & ~1;
    const int scale = int(request.scale);
    VirtualDisplayRequest evenSized{request.name, request.serial, evenWidth, evenHeight, scale, request.pixelsPerInch};
    const auto added = displays->addVirtualDisplay(evenSized);
    // An id of 0 means the desktop refused; this keeps displayID() nonzero.
    if (added.id == 0) return refuse(added.error.empty() ? "refused" : added.error);
    // Point size is pixels over scale, so 2880 at scale 2 gives 1440.
    return std::unique_ptr<VirtualDisplay>(
        new VirtualDisplay(std::move(displays), added.id, double(evenWidth / scale), double(evenHeight / scale)));
}

// The display is removed only here, so dropping the owning pointer is what takes it off the
// desktop.
VirtualDisplay::~VirtualDisplay() { displays_->removeVirtualDisplay(displayID_); }

std::uint32_t VirtualDisplay::serial(std::string_view text) {
    std::uint32_t hash = 2166136261u;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    // Maps 0 to 2 and 1 to 3; every other hash passes through unchanged.
    return hash < 2 ? hash | 2 : hash;
}

}  // namespace brivel
