#pragma once

#include <cstdint>

#include "base/Bytes.hpp"

namespace brivel::test {

// A real PNG (libpng) of that size: RGBA, every pixel the given colour. Flat pictures compress
// well, so a large size stays a small file.
Bytes makePNG(std::uint32_t width, std::uint32_t height, std::uint32_t rgba = 0x3366ccff);

// A real 1-bit greyscale PNG of that size, every pixel black: an eighth of a byte per pixel, so
// a picture of a hundred million pixels is cheap to make and to decode.
Bytes makeBilevelPNG(std::uint32_t width, std::uint32_t height);

// A real PNG of that size, 16-bit RGBA, every sample zero, written by hand one row at a time: a
// row of any length costs the maker no memory, and compresses to a thousandth of its size.
Bytes makeBlankPNG(std::uint32_t width, std::uint32_t height);

// A real 8-bit RGB PNG that compresses as a camera's photo does: smooth light with sensor noise
// in every sample (about 0.9 bytes a pixel: 43 MB for 8064x6048).
Bytes makePhotoPNG(std::uint32_t width, std::uint32_t height);

// The same picture with `count` compressed text chunks (zTXt) after its header, each inflating to
// `textBytes` of text: a small file that a reader keeping text would hold gigabytes of.
Bytes withTextChunks(Bytes png, std::size_t count, std::size_t textBytes);

// A little-endian TIFF of that size, 1 bit per pixel, every pixel white, PackBits-compressed
// (a few bytes per row), written by hand.
Bytes makeTIFF(std::uint32_t width, std::uint32_t height);
// A TIFF header whose first directory lies past the end: its size cannot be read.
Bytes makeTIFFWithoutDirectory();

// The same bytes with the header's width and height replaced and its checksum made right
// again: a small file declaring a large picture.
Bytes withDeclaredSize(Bytes png, std::uint32_t width, std::uint32_t height);

}  // namespace brivel::test
