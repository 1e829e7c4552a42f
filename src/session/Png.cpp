#include "session/Png.hpp"

#include <png.h>

#include <cstring>

namespace brivel::png {

namespace {

// Far beyond any pointer image; bounds what a caller's mistake can make libpng allocate.
constexpr int kLargestSide = 16384;

bool write(int width, int height, ByteView rgba, Bytes& out) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(width);
    image.height = png_uint_32(height);
    image.format = PNG_FORMAT_RGBA;  // 8 bits a channel, sRGB, straight alpha
    png_alloc_size_t size = out.size();
    const bool written = png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr) != 0;
    png_image_free(&image);
    // On success `size` is what was written; when the buffer was too small, what it needs.
    if (written || size > out.size()) out.resize(size);
    return written;
}

}  // namespace

std::optional<Bytes> encodeRGBA(int width, int height, ByteView rgba) {
    if (width <= 0 || height <= 0 || width > kLargestSide || height > kLargestSide) return std::nullopt;
    if (rgba.size() != std::size_t(width) * std::size_t(height) * 4) return std::nullopt;
    // Room for stored (incompressible) pixels, a filter byte a row and the chunks around them, so
    // one pass is enough; should libpng still ask for more, it gets exactly that once.
    Bytes out(rgba.size() + std::size_t(height) + rgba.size() / 1024 + 1024);
    const std::size_t offered = out.size();
    if (write(width, height, rgba, out)) return out;
    if (out.size() > offered && write(width, height, rgba, out)) return out;
    return std::nullopt;
}

}  // namespace brivel::png
