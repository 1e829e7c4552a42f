#pragma once

#include <cstdint>

#include "platform/PixelBuffer.hpp"

namespace brivel {

// Screen pixels (BGRX, full range; the fourth byte is never read) to NV12 in BT.709 limited
// range at the same size: each pixel's luma, each 2x2 block's averaged chroma. Converts the rows
// [firstRow, firstRow + rowCount) of `out`, so that bands of one picture can be converted on
// several threads at once. firstRow and rowCount are even, as are the picture's sides.
void convertBgrxToNv12(const std::uint8_t* bgrx, int stride, int firstRow, int rowCount, PixelBuffer& out);

}  // namespace brivel
