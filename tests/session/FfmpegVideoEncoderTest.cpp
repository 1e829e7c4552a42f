// The video encoder over the real FFmpeg backends: what comes out must decode back to the
// picture that went in.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <random>

#include "platform/linux/ffmpeg/AnnexB.hpp"
#include "platform/linux/ffmpeg/FfmpegVideoCompression.hpp"
#include "platform/linux/ffmpeg/H264Constraints.hpp"
#include "session/VideoEncoder.hpp"
#include "support/encoders/MediaDecoding.hpp"

namespace brivel {
namespace {

using Codec = VideoConfig::Codec;

// One call of onOutput: config is present only on outputs that carry parameter sets, which in
// these tests are the first and any keyframe after a request.
struct Output {
    std::optional<VideoConfig> config;
    VideoFrame frame;
};

// A picture that changes with n: smooth gradients plus a moving bright square, in BT.709
// limited range (luma 16..235, chroma 16..240).
void paint(PixelBuffer& p, int n) {
    // The square's horizontal centre moves 7 pixels a frame and wraps at the width; the square is
    // 31x31 at mid-height. Outside it luma is 32 plus up to 159 across and up to 19 down, at most
    // 210, and it is 220 inside.
    for (int y = 0; y < p.height(); ++y) {
        for (int x = 0; x < p.width(); ++x) {
            const bool square = std::abs(x - (n * 7) % p.width()) < 16 && std::abs(y - p.height() / 2) < 16;
            p.luma()[y * p.lumaStride() + x] = std::uint8_t(square ? 220 : 32 + (x * 160 / p.width() + y * 20 / p.height()));
        }
    }
    // NV12 chroma has one interleaved U,V pair per 2x2 block, with U rising 64..191 across and V
    // falling from 192 down the picture.
    for (int y = 0; y < p.height() / 2; ++y) {
        for (int x = 0; x < p.width() / 2; ++x) {
            p.chroma()[y * p.chromaStride() + 2 * x] = std::uint8_t(64 + x * 128 / (p.width() / 2));
            p.chroma()[y * p.chromaStride() + 2 * x + 1] = std::uint8_t(192 - y * 128 / (p.height() / 2));
        }
    }
}

void paintNoise(PixelBuffer& p, std::mt19937& random) {
    // Uniform noise in 16..235 on every luma and chroma byte; a chroma row is width bytes, which
    // is width/2 U,V pairs. Noise barely compresses, so the output size follows the bitrate.
    std::uniform_int_distribution<int> value(16, 235);
    for (int y = 0; y < p.height(); ++y)
        for (int x = 0; x < p.width(); ++x) p.luma()[y * p.lumaStride() + x] = std::uint8_t(value(random));
    for (int y = 0; y < p.height() / 2; ++y)
        for (int x = 0; x < p.width(); ++x) p.chroma()[y * p.chromaStride() + x] = std::uint8_t(value(random));
}

// Mean absolute difference of the decoded planes against the NV12 input.
double meanDifference(const PixelBuffer& in, const media::Picture& out) {
    // Decoded planes are indexed as tightly packed (width for luma, width/2 for each chroma
    // plane), while the input uses its strides; count adds one per luma and two per chroma
    // position, so the result is the mean over every sample.
    double sum = 0;
    size_t count = 0;
    for (int y = 0; y < in.height(); ++y)
        for (int x = 0; x < in.width(); ++x, ++count)
            sum += std::abs(int(in.luma()[y * in.lumaStride() + x]) - int(out.y[size_t(y * in.width() + x)]));
    for (int y = 0; y < in.height() / 2; ++y)
        for (int x = 0; x < in.width() / 2; ++x, count += 2) {
            const size_t at = size_t(y * (in.width() / 2) + x);
            sum += std::abs(int(in.chroma()[y * in.chromaStride() + 2 * x]) - int(out.u[at]));
            sum += std::abs(int(in.chroma()[y * in.chromaStride() + 2 * x + 1]) - int(out.v[at]));
        }
    return sum / double(count);
}

// H.264 keeps the type in the low five bits of the first byte and HEVC in bits 1..6: 0x67 & 0x1f
// is 7, an SPS, and 0x40 >> 1 is 32, a VPS.
int nalType(Codec codec, const Bytes& unit) { return codec == Codec::h264 ? unit[0] & 0x1f : (unit[0] >> 1) & 0x3f; }

class FfmpegVideoEncoderTest : public ::testing::Test {
protected:
    std::vector<Output> outputs;

    std::unique_ptr<VideoEncoder> make(int width, int height, int bitrate, std::vector<Codec> codecs, FfmpegVideoOptions options = {}) {
        // The frame rate is 60; codecs is an ordered list of choices, and a null result means none
        // could be opened.
        auto encoder = VideoEncoder::create(makeFfmpegVideoCompression(options), width, height, bitrate, 60, codecs);
        if (encoder) {
            encoder->onOutput = [this](const std::optional<VideoConfig>& config, const VideoFrame& frame) {
                outputs.push_back({config, frame});
            };
        }
        return encoder;
    }

    // Encodes `frames` changing pictures, decodes every output and checks each against its input.
    void roundTrip(VideoEncoder& encoder, int frames, Codec codec) {
        // Each encode must give exactly one output that decodes at once to exactly one picture;
        // parameter sets go in Annex B ahead of the frame when that output has a config.
        media::VideoDecoder decoder(codec == Codec::h264 ? "h264" : "hevc");
        PixelBuffer picture(encoder.width(), encoder.height());
        std::vector<Bytes> parameterSets;
        for (int n = 0; n < frames; ++n) {
            paint(picture, n);
            ASSERT_TRUE(encoder.encode(picture, n / 60.0)) << n;
            // Relies on encode appending one output per call, so outputs.back() is this frame's.
            const Output& out = outputs.back();
            if (out.config) parameterSets = out.config->parameterSets;
            const auto units = media::annexB(out.config ? out.config->parameterSets : std::vector<Bytes>{}, out.frame.data);
            ASSERT_TRUE(units) << "malformed length prefixes in frame " << n;
            auto pictures = decoder.decode(*units);
            ASSERT_EQ(pictures.size(), 1u) << "frame " << n << " did not decode at once";
            const auto& decoded = pictures[0];
            ASSERT_EQ(decoded.width, encoder.width());
            ASSERT_EQ(decoded.height, encoder.height());
            ASSERT_FALSE(decoded.y.empty());
            EXPECT_LT(meanDifference(picture, decoded), 4.0) << "frame " << n;
            EXPECT_TRUE(decoded.bt709);
            EXPECT_TRUE(decoded.limitedRange);
        }
        EXPECT_FALSE(parameterSets.empty());
    }
};

TEST_F(FfmpegVideoEncoderTest, H264RoundTripsThroughTheDecoder) {
    auto encoder = make(320, 240, 4'000'000, {Codec::h264});
    ASSERT_TRUE(encoder);
    ASSERT_EQ(encoder->codec(), Codec::h264);
    ASSERT_NO_FATAL_FAILURE(roundTrip(*encoder, 30, Codec::h264));

    ASSERT_TRUE(outputs[0].config);
    EXPECT_TRUE(outputs[0].frame.keyframe);
    const auto& config = *outputs[0].config;
    EXPECT_EQ(config.codec, Codec::h264);
    EXPECT_EQ(config.width, 320);
    EXPECT_EQ(config.height, 240);
    // Exactly two parameter sets: SPS (type 7) then PPS (type 8).
    ASSERT_EQ(config.parameterSets.size(), 2u);
    EXPECT_EQ(nalType(Codec::h264, config.parameterSets[0]), 7);
    EXPECT_EQ(nalType(Codec::h264, config.parameterSets[1]), 8);
    // With no keyframe request over 30 frames, only the first output is a keyframe or has a
    // config, and times strictly rise.
    for (size_t i = 1; i < outputs.size(); ++i) {
        EXPECT_FALSE(outputs[i].config) << i;
        EXPECT_FALSE(outputs[i].frame.keyframe) << i;
        EXPECT_GT(outputs[i].frame.pts, outputs[i - 1].frame.pts);
    }
}

// Constrained High as FFmpeg's own header parser reads the stream: profile_idc 100 with
// constraint_set4 (frame macroblocks only) and constraint_set5 (no B slices) and no Baseline or
// Main claim, CABAC and the 8x8 transform in the PPS, and indeed no B slice in any frame.
TEST_F(FfmpegVideoEncoderTest, H264IsConstrainedHighWithCabacAndThe8x8Transform) {
    auto encoder = make(640, 360, 4'000'000, {Codec::h264});
    ASSERT_TRUE(encoder);
    PixelBuffer picture(encoder->width(), encoder->height());
    Bytes stream;
    // Twelve frames are joined into one Annex B stream for the header parser, with parameter sets
    // included wherever an output has them.
    for (int n = 0; n < 12; ++n) {
        paint(picture, n);
        ASSERT_TRUE(encoder->encode(picture, n / 60.0)) << n;
        const auto units = media::annexB(outputs.back().config ? outputs.back().config->parameterSets : std::vector<Bytes>{},
                                         outputs.back().frame.data);
        ASSERT_TRUE(units) << n;
        stream.insert(stream.end(), units->begin(), units->end());
    }
    ASSERT_TRUE(outputs[0].config);

    const auto fields = media::h264HeaderFields(stream);
    ASSERT_TRUE(fields) << "FFmpeg's parser rejects the stream";
    // Gives a field's value only when every SPS or PPS that carries it agrees; absence or
    // disagreement gives nullopt, which fails the comparison.
    auto only = [&](const std::string& name) -> std::optional<std::int64_t> {
        const auto found = fields->find(name);
        if (found == fields->end() || found->second.empty()) return std::nullopt;
        for (const auto value : found->second)
            if (value != found->second.front()) return std::nullopt;  // every SPS/PPS says the same
        return found->second.front();
    };
    const std::vector<std::pair<std::string, std::int64_t>> expected{
        {"profile_idc", 100},
        {"constraint_set0_flag", 0},
        {"constraint_set1_flag", 0},
        {"constraint_set2_flag", 0},
        {"constraint_set3_flag", 0},
        {"constraint_set4_flag", 1},
        {"constraint_set5_flag", 1},
        {"frame_mbs_only_flag", 1},
        {"entropy_coding_mode_flag", 1},
        {"transform_8x8_mode_flag", 1},
    };
    for (const auto& [name, value] : expected) EXPECT_EQ(only(name), value) << name;
    // slice_type 1 and 6 are B slices.
    ASSERT_TRUE(fields->count("slice_type"));
    // Taking the type modulo 5 folds 6 onto 1.
    for (const auto type : fields->at("slice_type")) EXPECT_NE(type % 5, 1) << "a B slice";
}

// Only a High-profile SPS gets the two flags; every other NAL unit passes untouched.
TEST(H264ConstraintsTest, OnlyAHighProfileSpsIsMarked) {
    struct Case {
        const char* what;
        Bytes unit;
        bool marked;
        Bytes after;
    };
    // The third byte holds the constraint flags, from set0 at bit 7 down; marking ORs in 0x0c
    // (set4 and set5), so 0x00 becomes 0x0c and 0x10 (set3) becomes 0x1c. 0x27 is still an SPS,
    // type 7 with another nal_ref_idc, and a 3-byte SPS is left as is.
    const std::vector<Case> cases{
        {"High SPS", {0x67, 100, 0x00, 40, 0xac}, true, {0x67, 100, 0x0c, 40, 0xac}},
        {"High SPS, other flags kept", {0x27, 100, 0x10, 31, 0x80}, true, {0x27, 100, 0x1c, 31, 0x80}},
        {"Baseline SPS", {0x67, 66, 0xc0, 31, 0x80}, false, {0x67, 66, 0xc0, 31, 0x80}},
        {"PPS", {0x68, 100, 0x00, 0x3c}, false, {0x68, 100, 0x00, 0x3c}},
        {"slice", {0x65, 100, 0x00, 0x12, 0x34}, false, {0x65, 100, 0x00, 0x12, 0x34}},
        {"cut-off SPS", {0x67, 100, 0x00}, false, {0x67, 100, 0x00}},
    };
    // Each case is copied because markConstrainedHigh edits the unit in place and the cases are
    // const.
    for (auto c : cases) {
        EXPECT_EQ(markConstrainedHigh(c.unit), c.marked) << c.what;
        EXPECT_EQ(c.unit, c.after) << c.what;
    }
}

TEST_F(FfmpegVideoEncoderTest, WithoutRealTimeHevcTheEncoderFallsBackToH264) {
    // Skipped where the usual render node exists, since VAAPI there could give HEVC and no
    // fallback would happen.
    if (::access("/dev/dri/renderD128", F_OK) == 0) GTEST_SKIP() << "a VAAPI device may encode HEVC here";
    FfmpegVideoOptions options;
    options.softwareHevc = false;
    auto encoder = make(320, 240, 4'000'000, {Codec::hevc, Codec::h264}, options);
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->codec(), Codec::h264);
    // With HEVC as the only choice and no way to make it, no encoder is made.
    EXPECT_FALSE(make(320, 240, 4'000'000, {Codec::hevc}, options));
}

TEST_F(FfmpegVideoEncoderTest, HevcFromSoftwareX265RoundTripsWhenAllowed) {
    FfmpegVideoOptions options;
    options.softwareHevc = true;
    options.vaapiDevice = "/nonexistent";  // exercise the software path even where VAAPI exists
    auto encoder = make(256, 144, 2'000'000, {Codec::hevc, Codec::h264}, options);
    ASSERT_TRUE(encoder);
    ASSERT_EQ(encoder->codec(), Codec::hevc);
    ASSERT_NO_FATAL_FAILURE(roundTrip(*encoder, 12, Codec::hevc));

    ASSERT_TRUE(outputs[0].config);
    EXPECT_TRUE(outputs[0].frame.keyframe);
    const auto& sets = outputs[0].config->parameterSets;
    // HEVC's config holds three sets: VPS (32), SPS (33), PPS (34).
    ASSERT_EQ(sets.size(), 3u);
    EXPECT_EQ(nalType(Codec::hevc, sets[0]), 32);
    EXPECT_EQ(nalType(Codec::hevc, sets[1]), 33);
    EXPECT_EQ(nalType(Codec::hevc, sets[2]), 34);
    EXPECT_EQ(outputs[0].config->codec, Codec::hevc);
}

TEST_F(FfmpegVideoEncoderTest, KeyFrameRequestGivesExactlyOneIdrWithConfig) {
    auto encoder = make(320, 240, 4'000'000, {Codec::h264});
    ASSERT_TRUE(encoder);
    PixelBuffer picture(320, 240);
    for (int n = 0; n < 10; ++n) {
        paint(picture, n);
        encoder->encode(picture, n / 60.0);
    }
    // After ten ordinary frames, the request must make the very next output the only keyframe
    // among the following ten.
    const size_t before = outputs.size();
    encoder->requestKeyframe();
    for (int n = 10; n < 20; ++n) {
        paint(picture, n);
        encoder->encode(picture, n / 60.0);
    }
    ASSERT_EQ(outputs.size(), before + 10);
    int keyframes = 0;
    for (size_t i = before; i < outputs.size(); ++i) keyframes += outputs[i].frame.keyframe;
    EXPECT_EQ(keyframes, 1);
    const Output& key = outputs[before];
    ASSERT_TRUE(key.frame.keyframe);
    ASSERT_TRUE(key.config);
    EXPECT_EQ(key.config->parameterSets, outputs[0].config->parameterSets);
    // Frame data is length-prefixed; a unit of type 5 is an IDR slice.
    const auto units = media::lengthPrefixedUnits(key.frame.data);
    ASSERT_TRUE(units);
    bool idr = false;
    for (const auto& unit : *units) idr |= nalType(Codec::h264, unit) == 5;
    EXPECT_TRUE(idr);

    // The forced picture decodes on its own, without anything before it.
    media::VideoDecoder fresh("h264");
    EXPECT_EQ(fresh.decode(*media::annexB(key.config->parameterSets, key.frame.data)).size(), 1u);
}

TEST_F(FfmpegVideoEncoderTest, LowerBitRateLowersTheBytesPerSecond) {
    auto encoder = make(640, 360, 8'000'000, {Codec::h264});
    ASSERT_TRUE(encoder);
    PixelBuffer picture(640, 360);
    std::mt19937 random(7);
    // Encodes 60 noise frames stamped n/60, which is one second, and sums their output bytes.
    auto secondOfBytes = [&](int start) {
        size_t bytes = 0;
        for (int n = start; n < start + 60; ++n) {
            paintNoise(picture, random);
            encoder->encode(picture, n / 60.0);
            bytes += outputs.back().frame.data.size();
        }
        return bytes;
    };
    secondOfBytes(0);  // let rate control settle
    const size_t high = secondOfBytes(60);
    encoder->setBitrate(1'000'000);
    // The first second after the change is discarded too, leaving rate control time to follow the
    // new bitrate.
    secondOfBytes(120);
    const size_t low = secondOfBytes(180);
    // The 1 Mbps second must come in under 40% of the 8 Mbps one.
    EXPECT_LT(double(low), 0.4 * double(high)) << "high " << high << " low " << low;
    EXPECT_EQ(outputs.size(), 240u);
}

TEST_F(FfmpegVideoEncoderTest, PictureOfAnotherSizeIsRefused) {
    auto compression = makeFfmpegVideoCompression();
    // Talks to a backend session directly, without VideoEncoder in between.
    auto session = compression->open({CompressionCodec::h264, 320, 240, 2'000'000, 60});
    ASSERT_TRUE(session);
    PixelBuffer wrong(640, 480);
    // A picture of another size gives no frame, and the session still encodes the right size
    // afterwards, as a keyframe when the third argument is true.
    EXPECT_FALSE(session->encode(wrong, 0, true));
    PixelBuffer right(320, 240);
    paint(right, 0);
    auto frame = session->encode(right, 1, true);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->keyframe);
}

// Kilobytes of this process's memory on transparent huge pages.
long hugePageKilobytes() {
    // Reads the AnonHugePages line: its label is 14 characters, and stol skips the spaces and
    // stops at the unit. No file or no such line gives 0.
    std::ifstream rollup("/proc/self/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line))
        if (line.rfind("AnonHugePages:", 0) == 0) return std::stol(line.substr(14));
    return 0;
}

// libx264 asks for huge pages for its pictures, each resident whole: about 10 MB per 1080p
// encoder that a viewer's session pays for nothing.
TEST_F(FfmpegVideoEncoderTest, A1080pEncoderKeepsItsPicturesOffHugePages) {
    // Compared with the level before the encoder exists, so huge pages the process already held do
    // not count.
    const long before = hugePageKilobytes();
    auto encoder = make(1920, 1080, 8'000'000, {Codec::h264});
    ASSERT_TRUE(encoder);
    PixelBuffer picture(1920, 1080);
    for (int n = 0; n < 4; ++n) {
        paint(picture, n);
        ASSERT_TRUE(encoder->encode(picture, n / 60.0));
    }
    EXPECT_LE(hugePageKilobytes(), before);
}

TEST(AnnexBTest, SplitsOnThreeAndFourByteStartCodes) {
    struct Case {
        Bytes stream;
        std::vector<Bytes> units;
    };
    // Both start-code lengths split units, and the 0,0,3 inside the first unit of case two stays,
    // since splitting does not remove emulation prevention. Bytes before the first start code and
    // trailing zeros are dropped, and a start code with nothing after it, or no start code at all,
    // gives no units.
    const std::vector<Case> cases{
        {{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3}, {{0x67, 1, 2}, {0x68, 3}}},
        {{0, 0, 1, 0x65, 0, 0, 3, 1, 0, 0, 0, 1, 0x41, 9}, {{0x65, 0, 0, 3, 1}, {0x41, 9}}},
        {{0x12, 0, 0, 1, 0x06, 5, 0, 0}, {{0x06, 5}}},  // leading garbage, trailing zero padding
        {{0, 0, 1}, {}},
        {{1, 2, 3}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(splitAnnexB(c.stream), c.units);
}

}  // namespace
}  // namespace brivel
