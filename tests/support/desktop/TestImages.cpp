#include "support/desktop/TestImages.hpp"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brivel::test {

namespace {

void appendLE16(Bytes& out, std::uint16_t value) {
    out.push_back(std::uint8_t(value));
    out.push_back(std::uint8_t(value >> 8));
}

void appendLE32(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(std::uint8_t(value >> shift));
}

// One directory entry of a single value; a SHORT sits in the first two bytes of its field.
void appendTIFFEntry(Bytes& out, std::uint16_t tag, bool isShort, std::uint32_t value) {
    appendLE16(out, tag);
    appendLE16(out, isShort ? 3 : 4);
    appendLE32(out, 1);
    if (isShort) {
        appendLE16(out, std::uint16_t(value));
        appendLE16(out, 0);
    } else {
        appendLE32(out, value);
    }
}

// A chunk as PNG lays it out: length, type, data, and the checksum of type and data.
void appendPNGChunk(Bytes& out, const char* type, const Bytes& data) {
    appendBE32(out, std::uint32_t(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    appendBE32(out, std::uint32_t(crc32(0, out.data() + start, uInt(out.size() - start))));
}

void appendToBytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// A PNG written by libpng one row at a time: `configure` sets options before the header goes out,
// `fill` writes each row (of `rowBytes`, zeros at first) before it is written.
Bytes writeRows(std::uint32_t width, std::uint32_t height, int bitDepth, int colorType, std::size_t rowBytes,
                const std::function<void(png_structp)>& configure,
                const std::function<void(std::uint32_t, std::vector<std::uint8_t>&)>& fill) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) throw std::runtime_error("libpng could not start a picture");
    Bytes out;
    std::vector<std::uint8_t> row(rowBytes, 0);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("libpng could not write the picture");
    }
    png_set_write_fn(png, &out, appendToBytes, nullptr);
    configure(png);
    png_set_IHDR(png, info, width, height, bitDepth, colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < height; ++y) {
        fill(y, row);
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace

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

Bytes makeBilevelPNG(std::uint32_t width, std::uint32_t height) {
    return writeRows(width, height, 1, PNG_COLOR_TYPE_GRAY, (width + 7) / 8, [](png_structp png) {
        png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    }, [](std::uint32_t, std::vector<std::uint8_t>&) {});
}

Bytes makeBlankPNG(std::uint32_t width, std::uint32_t height) {
    Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    const auto appendChunk = [&out](const char* type, const Bytes& data) { appendPNGChunk(out, type, data); };
    Bytes header;
    appendBE32(header, width);
    appendBE32(header, height);
    header.insert(header.end(), {16, 6, 0, 0, 0});  // 16-bit RGBA, deflate, adaptive filters, not interlaced
    appendChunk("IHDR", header);

    // Each row is its filter byte (none) and eight zero bytes a pixel, fed from one small block.
    z_stream stream{};
    if (deflateInit2(&stream, 9, Z_DEFLATED, 15, 9, Z_RLE) != Z_OK) throw std::runtime_error("zlib did not start");
    const std::vector<std::uint8_t> zeros(1 << 16, 0);
    std::vector<std::uint8_t> block(1 << 16);
    Bytes pixels;
    const auto feed = [&](std::size_t length, int flush) {
        do {
            const std::size_t now = std::min(length, zeros.size());
            stream.next_in = const_cast<Bytef*>(zeros.data());
            stream.avail_in = uInt(now);
            length -= now;
            const int mode = length == 0 ? flush : Z_NO_FLUSH;
            do {
                stream.next_out = block.data();
                stream.avail_out = uInt(block.size());
                deflate(&stream, mode);
                pixels.insert(pixels.end(), block.data(), block.data() + (block.size() - stream.avail_out));
            } while (stream.avail_out == 0);
        } while (length > 0);
    };
    const std::size_t rowBytes = std::size_t(width) * 8;
    for (std::uint32_t y = 0; y < height; ++y) feed(1 + rowBytes, y + 1 == height ? Z_FINISH : Z_NO_FLUSH);
    deflateEnd(&stream);
    appendChunk("IDAT", pixels);
    appendChunk("IEND", {});
    return out;
}

Bytes makePhotoPNG(std::uint32_t width, std::uint32_t height) {
    // One filter and Huffman codes alone: the noise decides the size, and a large photo is made
    // in a second or two.
    const auto quick = [](png_structp png) {
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
        png_set_compression_strategy(png, Z_HUFFMAN_ONLY);
    };
    std::uint32_t noise = 0x9e3779b9;
    return writeRows(width, height, 8, PNG_COLOR_TYPE_RGB, std::size_t(width) * 3, quick,
                     [&](std::uint32_t y, std::vector<std::uint8_t>& row) {
                         for (std::uint32_t x = 0; x < width; ++x)
                             for (std::uint32_t c = 0; c < 3; ++c) {
                                 noise ^= noise << 13, noise ^= noise >> 17, noise ^= noise << 5;  // xorshift32
                                 const std::uint32_t light = 40 + x * 120 / width + y * 60 / height + c * 10;
                                 row[std::size_t(x) * 3 + c] = std::uint8_t(light + noise % 3);
                             }
                     });
}

Bytes withTextChunks(Bytes png, std::size_t count, std::size_t textBytes) {
    // After the header chunk, where a reader keeps what it reads for the picture's info.
    constexpr std::ptrdiff_t kAfterHeader = 8 + 25;
    if (png.size() < kAfterHeader + 12) throw std::invalid_argument("not a PNG");
    const std::string text(textBytes, 'a');
    uLongf packedSize = compressBound(uLong(text.size()));
    Bytes packed(packedSize);
    if (compress2(packed.data(), &packedSize, reinterpret_cast<const Bytef*>(text.data()), uLong(text.size()), 9) != Z_OK)
        throw std::runtime_error("zlib could not compress the text");
    Bytes data{'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};  // keyword, its end, deflate
    data.insert(data.end(), packed.begin(), packed.begin() + std::ptrdiff_t(packedSize));
    Bytes chunk;
    appendPNGChunk(chunk, "zTXt", data);
    Bytes out(png.begin(), png.begin() + kAfterHeader);
    for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), chunk.begin(), chunk.end());
    out.insert(out.end(), png.begin() + kAfterHeader, png.end());
    return out;
}

Bytes makeTIFF(std::uint32_t width, std::uint32_t height) {
    // Each row packed on its own, as TIFF wants: runs of 128 zero bytes, then the rest.
    const std::uint32_t rowBytes = (width + 7) / 8;
    Bytes row;
    for (std::uint32_t left = rowBytes; left > 0;) {
        const std::uint32_t run = std::min<std::uint32_t>(left, 128);
        row.push_back(std::uint8_t(257 - run));  // -(run - 1) as a signed byte
        row.push_back(0);
        left -= run;
    }
    constexpr std::uint16_t kEntries = 9;
    constexpr std::uint32_t kDataOffset = 8 + 2 + kEntries * 12 + 4;
    Bytes out{'I', 'I', 42, 0};
    appendLE32(out, 8);
    appendLE16(out, kEntries);
    appendTIFFEntry(out, 256, false, width);
    appendTIFFEntry(out, 257, false, height);
    appendTIFFEntry(out, 258, true, 1);       // bits per sample
    appendTIFFEntry(out, 259, true, 32773);   // PackBits
    appendTIFFEntry(out, 262, true, 0);       // 0 is white
    appendTIFFEntry(out, 273, false, kDataOffset);
    appendTIFFEntry(out, 277, true, 1);       // samples per pixel
    appendTIFFEntry(out, 278, false, height); // one strip
    appendTIFFEntry(out, 279, false, std::uint32_t(row.size() * height));
    appendLE32(out, 0);  // no further directory
    for (std::uint32_t y = 0; y < height; ++y) out.insert(out.end(), row.begin(), row.end());
    return out;
}

Bytes makeTIFFWithoutDirectory() {
    Bytes out{'I', 'I', 42, 0};
    appendLE32(out, 0x100000);
    out.resize(64, 0);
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
