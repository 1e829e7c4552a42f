#pragma once

#include <cstdint>

#include "base/Bytes.hpp"

namespace brivel::test {

// A real PNG (libpng) of that size: RGBA, every pixel the given colour. Flat pictures compress
// well, so a large size stays a small file.
Bytes makePNG(std::uint32_t width, std::uint32_t height, std::uint32_t rgba = 0x3366ccff);

// The same bytes with the header's width and height replaced and its checksum made right
// again: a small file declaring a large picture.
Bytes withDeclaredSize(Bytes png, std::uint32_t width, std::uint32_t height);

}  // namespace brivel::test
