#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/Bytes.hpp"

namespace brivel::test {

// A decoded PNG as 8-bit straight-alpha RGBA, for checking what the host sent.
struct PngImage {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;

    // 0xRRGGBBAA of one pixel.
    std::uint32_t pixel(int x, int y) const;
    // Decodes with libpng; the failure's text otherwise.
    static std::variant<PngImage, std::string> decode(ByteView png);
};

}  // namespace brivel::test
