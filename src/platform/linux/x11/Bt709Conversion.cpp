#include "platform/linux/x11/Bt709Conversion.hpp"

#include <cstring>

namespace brivel {

namespace {

// BT.709 in fixed point with 14 fractional bits, scaled from full range to limited range (luma
// 16-235, chroma 16-240). Each chroma row sums to zero, so grey stays at 128.
constexpr int kShift = 14;
constexpr int kLumaR = 2992, kLumaG = 10064, kLumaB = 1016;
constexpr int kCbR = -1649, kCbG = -5547, kCbB = 7196;
constexpr int kCrR = 7196, kCrG = -6536, kCrB = -660;

std::uint32_t pixelAt(const std::uint8_t* p) {
    std::uint32_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Written as plain loops over whole pixels so that the compiler turns them into vector code.
[[gnu::always_inline]] inline void lumaRow(const std::uint8_t* __restrict bgrx, int width, std::uint8_t* __restrict luma) {
    for (int x = 0; x < width; ++x) {
        const std::uint32_t p = pixelAt(bgrx + 4 * x);
        const int b = int(p & 0xff), g = int(p >> 8 & 0xff), r = int(p >> 16 & 0xff);
        luma[x] = std::uint8_t((kLumaR * r + kLumaG * g + kLumaB * b + (16 << kShift) + (1 << (kShift - 1))) >> kShift);
    }
}

[[gnu::always_inline]] inline void chromaRow(const std::uint8_t* __restrict top, const std::uint8_t* __restrict bottom,
                                             int width, std::uint8_t* __restrict chroma) {
    constexpr int shift = kShift + 2;  // the sum of four pixels
    for (int x = 0; x < width / 2; ++x) {
        const std::uint32_t p0 = pixelAt(top + 8 * x), p1 = pixelAt(top + 8 * x + 4);
        const std::uint32_t p2 = pixelAt(bottom + 8 * x), p3 = pixelAt(bottom + 8 * x + 4);
        const int b = int((p0 & 0xff) + (p1 & 0xff) + (p2 & 0xff) + (p3 & 0xff));
        const int g = int((p0 >> 8 & 0xff) + (p1 >> 8 & 0xff) + (p2 >> 8 & 0xff) + (p3 >> 8 & 0xff));
        const int r = int((p0 >> 16 & 0xff) + (p1 >> 16 & 0xff) + (p2 >> 16 & 0xff) + (p3 >> 16 & 0xff));
        const int cb = (kCbR * r + kCbG * g + kCbB * b + (128 << shift) + (1 << (shift - 1))) >> shift;
        const int cr = (kCrR * r + kCrG * g + kCrB * b + (128 << shift) + (1 << (shift - 1))) >> shift;
        const std::uint16_t pair = std::uint16_t(cb | cr << 8);  // Cb first in memory
        std::memcpy(chroma + 2 * x, &pair, sizeof pair);
    }
}

[[gnu::always_inline]] inline void convertRows(const std::uint8_t* bgrx, int stride, int firstRow, int rowCount,
                                               PixelBuffer& out) {
    const int width = out.width();
    for (int row = firstRow; row + 1 < firstRow + rowCount; row += 2) {
        const std::uint8_t* top = bgrx + size_t(row) * size_t(stride);
        const std::uint8_t* bottom = top + stride;
        lumaRow(top, width, out.luma() + size_t(row) * size_t(out.lumaStride()));
        lumaRow(bottom, width, out.luma() + size_t(row + 1) * size_t(out.lumaStride()));
        chromaRow(top, bottom, width, out.chroma() + size_t(row / 2) * size_t(out.chromaStride()));
    }
}

#if defined(__x86_64__)
// The same loops compiled twice, for processors with AVX2 and for any x86-64, picked at run
// time. Not with target_clones: its load-time resolver runs before ThreadSanitizer is set up.
[[gnu::target("avx2")]] void convertRowsAvx2(const std::uint8_t* bgrx, int stride, int firstRow, int rowCount,
                                             PixelBuffer& out) {
    convertRows(bgrx, stride, firstRow, rowCount, out);
}

#endif

void convertRowsPlain(const std::uint8_t* bgrx, int stride, int firstRow, int rowCount, PixelBuffer& out) {
    convertRows(bgrx, stride, firstRow, rowCount, out);
}

}  // namespace

void convertBgrxToNv12(const std::uint8_t* bgrx, int stride, int firstRow, int rowCount, PixelBuffer& out) {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        convertRowsAvx2(bgrx, stride, firstRow, rowCount, out);
        return;
    }
#endif
    convertRowsPlain(bgrx, stride, firstRow, rowCount, out);
}

}  // namespace brivel
