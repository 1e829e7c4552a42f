#include "support/desktop/TestImages.hpp"

#include <png.h>
#include <zlib.h>

#include <stdexcept>
#include <vector>

namespace brivel::test {

Bytes makePNG(std::uint32_t width, std::uint32_t height, std::uint32_t rgba) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4)
        for (int c = 0; c < 4; ++c) pixels[i + c] = std::uint8_t(rgba >> (24 - 8 * c));
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr))
        throw std::runtime_error("libpng could not size the picture");
    Bytes out(size);
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr))
        throw std::runtime_error("libpng could not write the picture");
    out.resize(size);
    return out;
}

Bytes withDeclaredSize(Bytes png, std::uint32_t width, std::uint32_t height) {
    // Signature (8), IHDR length (4), type (4), data (13), CRC over type and data (4).
    if (png.size() < 33) throw std::invalid_argument("not a PNG");
    writeBE32(png.data() + 16, width);
    writeBE32(png.data() + 20, height);
    writeBE32(png.data() + 29, std::uint32_t(crc32(0, png.data() + 12, 17)));
    return png;
}

}  // namespace brivel::test
