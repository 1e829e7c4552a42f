#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/Displays.hpp"

namespace brivel {

// A pointer image as the desktop shows it: 8-bit RGBA with straight (not premultiplied) alpha,
// rows top to bottom without padding. Size and hot spot in root pixels, the hot spot measured
// from the top-left corner.
struct CursorBitmap {
    int width = 0, height = 0;
    double hotX = 0, hotY = 0;
    std::vector<std::uint8_t> rgba;  // width x height x 4 bytes
    bool operator==(const CursorBitmap&) const = default;
};

// The desktop's pointer: where it is and what it looks like. Callable from any thread.
class CursorSource {
public:
    virtual ~CursorSource() = default;

    // In root pixels; none when the server cannot tell (or the pointer is on another screen).
    virtual std::optional<Point> pointerLocation() = 0;
    // The image shown now; none when there is none or it cannot be read.
    virtual std::optional<CursorBitmap> currentImage() = 0;
    // Grows each time the shown image changes, and costs nothing to read: a caller that saw the
    // same count before it read an image still holds the current one.
    virtual std::uint64_t changeCount() = 0;
};

}  // namespace brivel
