#pragma once

#include <optional>

#include "base/Bytes.hpp"
#include "platform/Pasteboard.hpp"

namespace brivel {

// The pixel size a PNG declares in its header chunk, read without decoding anything; nothing
// when the bytes do not start like a PNG. A few bytes can declare a huge image: check the size
// before pngDecodes.
std::optional<ImageSize> pngDeclaredSize(ByteView png);

// Whether the whole PNG decodes: every chunk, checksum and row of pixels. Holds one row at a
// time, never the whole picture; a picture more than 1,000,000 pixels wide or high is refused
// before any row is, so the check never takes more than a few tens of megabytes.
bool pngDecodes(ByteView png);

}  // namespace brivel
