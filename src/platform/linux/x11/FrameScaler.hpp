#pragma once

#include <cstdint>
#include <memory>

#include "platform/PixelBuffer.hpp"
#include "platform/linux/x11/RowBands.hpp"

namespace brivel {

// Converts BGRX pixels (the fourth byte undefined, never read as alpha) to NV12 in BT.709
// limited range: at the same size with our own conversion over bands of rows, at another size
// with libswscale; either on a few threads of its own.
class FrameScaler {
public:
    explicit FrameScaler(int threads);
    ~FrameScaler();
    FrameScaler(const FrameScaler&) = delete;
    FrameScaler& operator=(const FrameScaler&) = delete;

    // False when the conversion cannot be set up for these sizes.
    bool convert(const std::uint8_t* bgrx, int width, int height, int stride, PixelBuffer& out);
    // At the same size only: converts rows [firstRow, firstRow + rowCount) of `out`, firstRow even.
    void convertRows(const std::uint8_t* bgrx, int stride, int firstRow, int rowCount, PixelBuffer& out);

private:
    struct Context;
    bool scale(const std::uint8_t* bgrx, int width, int height, int stride, PixelBuffer& out);

    std::unique_ptr<Context> context_;
    int threads_;
    RowBands bands_;
};

}  // namespace brivel
