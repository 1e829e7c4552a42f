#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

namespace brivel {

// One NV12 picture in BT.709 limited range: a full-size luma plane, then one interleaved
// half-size Cb/Cr plane. Capture fills it, the video encoder reads it. Width and height are even.
class PixelBuffer {
public:
    PixelBuffer(int width, int height)
        : width_(width), height_(height), lumaStride_(alignUp(width)), chromaStride_(alignUp(width)) {
        const size_t size = size_t(lumaStride_) * height_ + size_t(chromaStride_) * (height_ / 2);
        storage_.reset(static_cast<std::uint8_t*>(std::aligned_alloc(kAlignment, alignUp(int(size)))));
        if (!storage_) throw std::bad_alloc();
    }

    int width() const { return width_; }
    int height() const { return height_; }
    std::uint8_t* luma() { return storage_.get(); }
    const std::uint8_t* luma() const { return storage_.get(); }
    int lumaStride() const { return lumaStride_; }
    std::uint8_t* chroma() { return storage_.get() + size_t(lumaStride_) * height_; }
    const std::uint8_t* chroma() const { return storage_.get() + size_t(lumaStride_) * height_; }
    int chromaStride() const { return chromaStride_; }

private:
    static constexpr int kAlignment = 64;
    static int alignUp(int value) { return (value + kAlignment - 1) / kAlignment * kAlignment; }
    struct Free {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };

    int width_, height_, lumaStride_, chromaStride_;
    std::unique_ptr<std::uint8_t, Free> storage_;
};

using PixelBufferPtr = std::shared_ptr<PixelBuffer>;

}  // namespace brivel
