#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/desktop/XClient.hpp"
#include "support/encoders/MediaDecoding.hpp"

namespace brivel::e2e {

// Four coloured quadrants over the main display of the test X server, each a window of its
// own so the server repaints it whatever happens above it. They go with the object.
class ScreenPattern {
public:
    // Draws the pattern; a failure as a sentence.
    std::optional<std::string> show();

    // The colour drawn at a point given as fractions of the display (0..1 each way, y downward).
    static std::uint32_t colourAt(double x, double y);
    // Where a decoded picture of the display differs from the pattern by more than `tolerance`
    // in any component (BT.709, limited range); nothing when it matches everywhere checked.
    static std::optional<std::string> mismatch(const media::Picture& picture, int tolerance = 16);

private:
    test::XClient x_;
};

}  // namespace brivel::e2e
