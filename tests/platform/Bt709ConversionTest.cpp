#include "platform/linux/x11/Bt709Conversion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "platform/linux/x11/RowBands.hpp"

namespace brivel {
namespace {

struct Ycc {
    double y, cb, cr;
};

// The definition: BT.709 from full-range RGB to limited-range YCbCr.
Ycc bt709(double r, double g, double b) {
    r /= 255;
    g /= 255;
    b /= 255;
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    return {16 + 219 * y, 128 + 224 * (b - y) / 1.8556, 128 + 224 * (r - y) / 1.5748};
}

// A BGRX picture with a row stride wider than its pixels; the X bytes and the padding are noise.
struct Screen {
    int width, height, stride;
    std::vector<std::uint8_t> bytes;
    Screen(int w, int h, std::uint32_t seed) : width(w), height(h), stride(w * 4 + 24), bytes(size_t(stride) * h) {
        std::mt19937 random(seed);
        for (auto& byte : bytes) byte = std::uint8_t(random());
    }
    const std::uint8_t* pixel(int x, int y) const { return &bytes[size_t(y) * stride + size_t(x) * 4]; }
    void fill(std::uint32_t rgb) {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                auto* p = &bytes[size_t(y) * stride + size_t(x) * 4];
                p[0] = std::uint8_t(rgb), p[1] = std::uint8_t(rgb >> 8), p[2] = std::uint8_t(rgb >> 16);
            }
    }
};

// Every luma sample and every 2x2 block's chroma against the definition, within one step.
void expectMatchesDefinition(const Screen& screen, const PixelBuffer& out) {
    int worst = 0;
    for (int y = 0; y < screen.height; ++y)
        for (int x = 0; x < screen.width; ++x) {
            const auto* p = screen.pixel(x, y);
            const double want = bt709(p[2], p[1], p[0]).y;
            const int got = out.luma()[size_t(y) * out.lumaStride() + x];
            ASSERT_NEAR(got, want, 1.0) << "luma at " << x << "," << y;
            worst = std::max(worst, int(std::abs(got - std::lround(want))));
        }
    for (int y = 0; y < screen.height; y += 2)
        for (int x = 0; x < screen.width; x += 2) {
            double r = 0, g = 0, b = 0;
            for (const auto* p : {screen.pixel(x, y), screen.pixel(x + 1, y), screen.pixel(x, y + 1), screen.pixel(x + 1, y + 1)}) {
                r += p[2] / 4.0;
                g += p[1] / 4.0;
                b += p[0] / 4.0;
            }
            const Ycc want = bt709(r, g, b);
            const std::uint8_t* chroma = out.chroma() + size_t(y / 2) * out.chromaStride() + x;
            ASSERT_NEAR(chroma[0], want.cb, 1.0) << "Cb at " << x << "," << y;
            ASSERT_NEAR(chroma[1], want.cr, 1.0) << "Cr at " << x << "," << y;
        }
}

TEST(Bt709ConversionTest, FlatColoursLandOnTheirVideoLevels) {
    // Black and white at the ends of limited range, grey with neutral chroma, the primaries at
    // their chroma extremes.
    const struct {
        std::uint32_t rgb;
        int y, cb, cr;
    } cases[] = {
        {0x000000, 16, 128, 128}, {0xffffff, 235, 128, 128}, {0x808080, 126, 128, 128},
        {0xff0000, 63, 102, 240}, {0x00ff00, 173, 42, 26},   {0x0000ff, 32, 240, 118},
    };
    for (const auto& c : cases) {
        Screen screen(8, 4, 1);
        screen.fill(c.rgb);
        PixelBuffer out(8, 4);
        convertBgrxToNv12(screen.bytes.data(), screen.stride, 0, 4, out);
        SCOPED_TRACE(c.rgb);
        EXPECT_EQ(out.luma()[out.lumaStride() + 3], c.y);
        EXPECT_EQ(out.chroma()[out.chromaStride() + 2], c.cb);
        EXPECT_EQ(out.chroma()[out.chromaStride() + 3], c.cr);
    }
}

TEST(Bt709ConversionTest, ANoisyPictureMatchesTheDefinitionEverywhere) {
    // Wide enough for the vector loops and their remainders: 1920 and an awkward even width.
    for (const int width : {1920, 70}) {
        Screen screen(width, 36, 7);
        PixelBuffer out(width, 36);
        convertBgrxToNv12(screen.bytes.data(), screen.stride, 0, 36, out);
        SCOPED_TRACE(width);
        expectMatchesDefinition(screen, out);
    }
}

TEST(Bt709ConversionTest, BandsOnSeveralThreadsGiveTheWholePicture) {
    Screen screen(1920, 1080, 11);
    PixelBuffer whole(1920, 1080), banded(1920, 1080);
    convertBgrxToNv12(screen.bytes.data(), screen.stride, 0, 1080, whole);
    RowBands bands(4);
    for (int run = 0; run < 3; ++run)  // the threads wait between runs and start again
        bands.run(1080, [&](int first, int count) { convertBgrxToNv12(screen.bytes.data(), screen.stride, first, count, banded); });
    for (size_t row = 0; row < 1080; ++row)
        ASSERT_EQ(0, std::memcmp(whole.luma() + row * whole.lumaStride(), banded.luma() + row * banded.lumaStride(), 1920));
    for (size_t row = 0; row < 540; ++row)
        ASSERT_EQ(0, std::memcmp(whole.chroma() + row * whole.chromaStride(), banded.chroma() + row * banded.chromaStride(), 1920));
}

}  // namespace
}  // namespace brivel
