#pragma once

#include <cstdint>
#include <memory>

#include "platform/PixelBuffer.hpp"

namespace brivel {

// Converts BGRX pixels (the fourth byte undefined, never read as alpha) to NV12 in BT.709
// limited range at another size, with libswscale on a few threads of its own.
class FrameScaler {
public:
    explicit FrameScaler(int threads);
    ~FrameScaler();
    FrameScaler(const FrameScaler&) = delete;
    FrameScaler& operator=(const FrameScaler&) = delete;

    // False when the conversion cannot be set up for these sizes.
    bool convert(const std::uint8_t* bgrx, int width, int height, int stride, PixelBuffer& out);

private:
    struct Context;
    std::unique_ptr<Context> context_;
    int threads_;
};

}  // namespace brivel
