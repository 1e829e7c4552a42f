/*
 * Decodes PNG bytes into packed RGBA with libpng's simplified API and reads single pixels back as
 * one 32-bit value.
 */
#include "support/desktop/PngImage.hpp"

#include <png.h>

#include <cstring>

namespace brivel::test {

std::uint32_t PngImage::pixel(int x, int y) const {
    // Nothing checks bounds, so x and y must lie inside the image. For (2,1) in a 4-wide image,
    // (1*4+2)*4 gives byte 24.
    const std::uint8_t* p = &rgba[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4];
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

std::variant<PngImage, std::string> PngImage::decode(ByteView png) {
    png_image image;
    // Zeroed, then the version set, before begin_read as the simplified API requires.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
        return std::string("not a PNG: ") + image.message;
    // Sides over 4096 are refused before any pixel buffer is allocated; the image is freed because
    // begin_read succeeded.
    if (image.width > 4096 || image.height > 4096) {
        png_image_free(&image);
        return "a PNG of " + std::to_string(image.width) + "x" + std::to_string(image.height) + " pixels";
    }
    image.format = PNG_FORMAT_RGBA;
    PngImage out;
    out.width = int(image.width);
    out.height = int(image.height);
    // PNG_IMAGE_SIZE uses the RGBA format just set, giving width*height*4 bytes; a stride of 0
    // below means packed rows.
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr))
        return std::string("the PNG does not decode: ") + image.message;
    return out;
}

}  // namespace brivel::test
