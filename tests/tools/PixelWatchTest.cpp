// The latency probe's decoder: it must name the first frame whose pixel shows the new colour,
// and not mistake compression noise for a change.
#include <gtest/gtest.h>

#include "platform/linux/ffmpeg/FfmpegVideoCompression.hpp"
#include "session/VideoEncoder.hpp"
#include "viewer/PixelWatch.hpp"

namespace brivel::tools {
namespace {

// A noisy grey picture (so every frame has something to encode) whose right half turns red
// (BT.709 limited range) from frame `switchAt` on.
void paint(PixelBuffer& picture, int n, int switchAt) {
    const bool red = n >= switchAt;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            const bool right = x >= picture.width() / 2;
            picture.luma()[y * picture.lumaStride() + x] =
                std::uint8_t(right && red ? 63 : 120 + ((x * 7 + y * 13 + n * 31) % 9));
        }
    for (int y = 0; y < picture.height() / 2; ++y)
        for (int x = 0; x < picture.width() / 2; ++x) {
            const bool right = x >= picture.width() / 4;
            picture.chroma()[y * picture.chromaStride() + 2 * x] = std::uint8_t(right && red ? 102 : 128);
            picture.chroma()[y * picture.chromaStride() + 2 * x + 1] = std::uint8_t(right && red ? 240 : 128);
        }
}

TEST(PixelWatch, ReportsTheFrameThatShowsTheNewColour) {
    auto encoder = VideoEncoder::create(makeFfmpegVideoCompression(), 256, 144, 500'000, 60, {VideoConfig::Codec::h264});
    ASSERT_TRUE(encoder);
    PixelWatch watchRight(0.75, 0.5);
    PixelWatch watchLeft(0.25, 0.5);
    std::vector<PixelChange> right, left;
    std::vector<std::uint64_t> pts;
    encoder->onOutput = [&](const std::optional<VideoConfig>& config, const VideoFrame& frame) {
        if (config) {
            watchRight.setConfig(*config);
            watchLeft.setConfig(*config);
        }
        pts.push_back(frame.pts);
        if (auto change = watchRight.feed(frame)) right.push_back(*change);
        if (auto change = watchLeft.feed(frame)) left.push_back(*change);
    };
    PixelBuffer picture(256, 144);
    for (int n = 0; n < 30; ++n) {
        paint(picture, n, 12);
        encoder->encode(picture, 5.0 + n / 60.0);
    }
    ASSERT_EQ(pts.size(), 30u);
    EXPECT_EQ(watchRight.decodedFrames(), 30);
    EXPECT_TRUE(left.empty()) << "noise reported as a change at frame " << left.front().frameIndex;
    ASSERT_EQ(right.size(), 1u);
    EXPECT_EQ(right[0].frameIndex, 12);
    EXPECT_EQ(right[0].pts, pts[12]);
    EXPECT_EQ(right[0].after.hex().substr(0, 3), "#ff") << right[0].after.hex();
    EXPECT_GT(right[0].before.distance(right[0].after), 60);
}

// Without a key frame after its config the watch decodes nothing, rather than garbage.
TEST(PixelWatch, WaitsForAKeyFrame) {
    PixelWatch watch(0.5, 0.5);
    watch.setConfig(VideoConfig{VideoConfig::Codec::h264, 16, 16, {}});
    EXPECT_FALSE(watch.feed(VideoFrame{false, 1, {0, 0, 0, 2, 0x41, 0x9a}}));
    EXPECT_EQ(watch.decodedFrames(), 0);
}

}  // namespace
}  // namespace brivel::tools
