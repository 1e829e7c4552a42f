#pragma once

#include <cstdint>
#include <optional>

#include "base/Bytes.hpp"

namespace brivel::png {

// A PNG of 8-bit RGBA pixels with straight (not premultiplied) alpha, rows top to bottom
// without padding: width x height x 4 bytes. None for an empty or oversized picture, a pixel
// buffer of the wrong length, or when libpng fails.
std::optional<Bytes> encodeRGBA(int width, int height, ByteView rgba);

}  // namespace brivel::png
