#include "session/PngCheck.hpp"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <memory>
#include <vector>

namespace brivel {

namespace {

constexpr std::size_t kSignatureSize = 8;
// Signature, then the IHDR chunk's length and type, then its width and height.
constexpr std::size_t kHeaderEnd = kSignatureSize + 8 + 8;
// Text, profile and other ancillary chunks libpng inflates may not grow past this.
constexpr png_alloc_size_t kLargestChunk = 8u << 20;
// Chunks libpng would keep until the end, up to a thousand of each: at 8 MB apiece a small file
// of compressed text could hold gigabytes. They say nothing about the pixels, so they are only
// checked against their checksums and skipped.
constexpr png_byte kSkippedChunks[] = "tEXt\0zTXt\0iTXt\0sPLT";
// A row is held three times (here, and libpng's current and previous rows): a million pixels of
// 16-bit RGBA is 8 MB a row, where a hundred million in one row would be 800 MB. These are libpng's
// default limits, said here so the bound holds however libpng was built.
constexpr png_uint_32 kLongestSide = 1'000'000;

// What the row reader works on. It lives behind a pointer made before setjmp, so a longjmp out
// of libpng leaves nothing in an indeterminate state.
struct Reading {
    ByteView data;
    std::size_t offset = 0;
    std::vector<std::uint8_t> row;
    bool decoded = false;
};

void readFromMemory(png_structp png, png_bytep out, png_size_t length) {
    auto* reading = static_cast<Reading*>(png_get_io_ptr(png));
    if (length > reading->data.size() - reading->offset) png_error(png, "truncated");
    std::memcpy(out, reading->data.data() + reading->offset, length);
    reading->offset += length;
}

[[noreturn]] void failQuietly(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void ignoreWarning(png_structp, png_const_charp) {}

void decodeRows(png_structp png, png_infop info, Reading* reading) {
    if (setjmp(png_jmpbuf(png))) return;
    png_set_read_fn(png, reading, readFromMemory);
    png_set_user_limits(png, kLongestSide, kLongestSide);
    png_set_chunk_malloc_max(png, kLargestChunk);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkippedChunks, 4);
    png_read_info(png, info);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    reading->row.resize(png_get_rowbytes(png, info));
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, reading->row.data(), nullptr);
    png_read_end(png, nullptr);
    reading->decoded = true;
}

}  // namespace

std::optional<ImageSize> pngDeclaredSize(ByteView png) {
    if (png.size() < kHeaderEnd || png_sig_cmp(png.data(), 0, kSignatureSize) != 0) return std::nullopt;
    const std::uint8_t* chunk = png.data() + kSignatureSize;
    if (readBE32(chunk) != 13 || std::memcmp(chunk + 4, "IHDR", 4) != 0) return std::nullopt;
    return ImageSize{readBE32(chunk + 8), readBE32(chunk + 12)};
}

bool pngDecodes(ByteView png) {
    png_structp reader = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, failQuietly, ignoreWarning);
    if (!reader) return false;
    png_infop info = png_create_info_struct(reader);
    auto reading = std::make_unique<Reading>();
    reading->data = png;
    if (info) decodeRows(reader, info, reading.get());
    png_destroy_read_struct(&reader, info ? &info : nullptr, nullptr);
    return reading->decoded;
}

}  // namespace brivel
