/*
 * Exercises VideoEncoder against FakeVideoCompression, whose fields both script the backend
 * (available codecs, failing encodes, natural key frames, ignored forced keys, whether the rate
 * can change live) and record what the encoder did to it (attempts, opened sessions, encodes, rate
 * changes). The fixture's make() creates a 64x48, 8 Mb/s, 60 fps encoder for the backend currently
 * in `backend` and routes every onOutput call into `outputs`, so each test compares what went into
 * the backend with what came out. Covered: codec choice by preference, the forced first key frame
 * with its configuration, when a configuration accompanies a key frame, key frame requests,
 * periodic key frames, presentation times, size checks and bitrate changes.
 */
#include "session/VideoEncoder.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "base/ManualQueue.hpp"
#include "support/encoders/FakeVideoCompression.hpp"
#include "support/encoders/MediaDecoding.hpp"

namespace brivel {
namespace {

using Codec = VideoConfig::Codec;
using fake::FakeVideoCompression;

// One onOutput call: the frame, plus a configuration only when the encoder chose to send one with
// it.
struct Output {
    std::optional<VideoConfig> config;
    VideoFrame frame;
};

class VideoEncoderTest : public ::testing::Test {
protected:
    // Tests may replace or reconfigure the backend before calling make(), which uses whatever
    // `backend` holds at that moment.
    std::shared_ptr<FakeVideoCompression> backend = std::make_shared<FakeVideoCompression>();
    std::vector<Output> outputs;
    // Matches the encoder's 64x48 size; pictures of any other size are refused.
    PixelBuffer picture{64, 48};

    // create returns null when no codec in `codecs` opens, so onOutput is hooked only on a real
    // encoder and callers must check before use.
    std::unique_ptr<VideoEncoder> make(std::vector<Codec> codecs = {Codec::hevc, Codec::h264}) {
        auto encoder = VideoEncoder::create(backend, 64, 48, 8'000'000, 60, codecs);
        if (encoder) {
            encoder->onOutput = [this](const std::optional<VideoConfig>& config, const VideoFrame& frame) {
                outputs.push_back({config, frame});
            };
        }
        return encoder;
    }
};

// attempts counts codecs tried in preference order until one opens; e.g. preferring HEVC then
// H.264 with only H.264 available tries HEVC, fails, opens H.264: 2 attempts, while an empty
// preference tries nothing and yields no encoder.
TEST_F(VideoEncoderTest, OpensTheFirstCodecThePlatformEncodesInRealTime) {
    struct Case {
        std::vector<Codec> preference;
        std::set<CompressionCodec> available;
        std::optional<Codec> chosen;
        size_t attempts;
    };
    const std::vector<Case> cases{
        {{Codec::hevc, Codec::h264}, {CompressionCodec::h264}, Codec::h264, 2},
        {{Codec::hevc, Codec::h264}, {CompressionCodec::h264, CompressionCodec::hevc}, Codec::hevc, 1},
        {{Codec::h264, Codec::hevc}, {CompressionCodec::h264, CompressionCodec::hevc}, Codec::h264, 1},
        {{Codec::hevc}, {CompressionCodec::h264}, std::nullopt, 1},
        {{Codec::hevc, Codec::h264}, {}, std::nullopt, 2},
        {{}, {CompressionCodec::h264}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        // A fresh backend per case keeps attempts from the previous case out of the count.
        backend = std::make_shared<FakeVideoCompression>();
        backend->available = c.available;
        auto encoder = make(c.preference);
        EXPECT_EQ(encoder != nullptr, c.chosen.has_value());
        if (encoder && c.chosen) {
            EXPECT_EQ(encoder->codec(), *c.chosen);
        }
        EXPECT_EQ(backend->attempts.size(), c.attempts);
    }
    // The default preference on a default backend; the first opened session must carry the size,
    // rate and frame rate given to create.
    backend = std::make_shared<FakeVideoCompression>();
    auto encoder = make();
    ASSERT_TRUE(encoder);
    EXPECT_EQ(backend->opened[0].width, 64);
    EXPECT_EQ(backend->opened[0].height, 48);
    EXPECT_EQ(backend->opened[0].bitrate, 8'000'000);
    EXPECT_EQ(backend->opened[0].fps, 60);
}

// The first encode is forced to a key frame and carries the configuration with the parameter sets;
// they are taken out of the payload, which keeps only the picture's own unit.
TEST_F(VideoEncoderTest, FirstFrameIsAForcedKeyFrameWithItsConfigAndParameterSetsSplitOut) {
    auto encoder = make();
    ASSERT_TRUE(encoder->encode(picture, 1.0));
    ASSERT_TRUE(encoder->encode(picture, 1.1));

    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_TRUE(backend->encodes[0].forceKeyframe);
    EXPECT_FALSE(backend->encodes[1].forceKeyframe);
    const VideoConfig expected{Codec::h264, 64, 48, backend->h264ParameterSets};
    EXPECT_EQ(outputs[0].config, expected);
    EXPECT_TRUE(outputs[0].frame.keyframe);
    // The payload holds only the picture's slice, length-prefixed.
    auto units = media::lengthPrefixedUnits(outputs[0].frame.data);
    ASSERT_TRUE(units);
    ASSERT_EQ(units->size(), 1u);
    EXPECT_TRUE(FakeVideoCompression::isKeyPictureUnit(CompressionCodec::h264, (*units)[0]));
    // The payload is one unit behind a 4-byte length prefix, so its size is exactly 4 more than
    // the unit.
    EXPECT_EQ(outputs[0].frame.data.size(), 4u + (*units)[0].size());
    EXPECT_FALSE(outputs[1].config);
    EXPECT_FALSE(outputs[1].frame.keyframe);
}

// Whatever order the backend reports HEVC parameter sets in, the configuration lists them VPS,
// SPS, PPS.
TEST_F(VideoEncoderTest, HevcParameterSetsComeInDecoderOrder) {
    backend->available = {CompressionCodec::hevc};
    backend->hevcParameterSets = {{0x44, 0x01, 0xc1}, {0x40, 0x01, 0x0c}, {0x42, 0x01, 0x01}};  // PPS, VPS, SPS
    auto encoder = make();
    encoder->encode(picture, 0);
    ASSERT_TRUE(outputs.at(0).config);
    const std::vector<Bytes> ordered{{0x40, 0x01, 0x0c}, {0x42, 0x01, 0x01}, {0x44, 0x01, 0xc1}};
    EXPECT_EQ(outputs[0].config->parameterSets, ordered);
    EXPECT_EQ(outputs[0].config->codec, Codec::hevc);
}

// With naturalKeyframeInterval 2 the backend makes key frames itself; trace: output 0 is the
// forced key with configuration, output 2 a natural key with the same sets and none, the sets
// change before encode 3, and output 4, the next natural key, carries the new sets.
TEST_F(VideoEncoderTest, ConfigAccompaniesKeyFramesOnlyWhenParameterSetsChange) {
    backend->naturalKeyframeInterval = 2;
    auto encoder = make();
    encoder->encode(picture, 0.0);  // key, config
    encoder->encode(picture, 0.1);
    encoder->encode(picture, 0.2);  // natural key, same sets: no config
    backend->h264ParameterSets[0].push_back(0x2a);
    encoder->encode(picture, 0.3);
    encoder->encode(picture, 0.4);  // natural key, new sets: config
    ASSERT_EQ(outputs.size(), 5u);
    EXPECT_TRUE(outputs[0].config);
    EXPECT_TRUE(outputs[2].frame.keyframe);
    EXPECT_FALSE(outputs[2].config);
    EXPECT_TRUE(outputs[4].frame.keyframe);
    ASSERT_TRUE(outputs[4].config);
    EXPECT_EQ(outputs[4].config->parameterSets, backend->h264ParameterSets);
}

// Two requests before one encode collapse into a single forced key frame, which re-sends the
// configuration even though the sets are the same; the frame after it is ordinary.
TEST_F(VideoEncoderTest, KeyFrameRequestGivesOneKeyFrameWithConfig) {
    auto encoder = make();
    encoder->encode(picture, 0.0);
    encoder->encode(picture, 0.1);
    encoder->requestKeyframe();
    encoder->requestKeyframe();  // two requests, one key frame
    encoder->encode(picture, 0.2);
    encoder->encode(picture, 0.3);
    ASSERT_EQ(outputs.size(), 4u);
    EXPECT_TRUE(backend->encodes[2].forceKeyframe);
    EXPECT_FALSE(backend->encodes[3].forceKeyframe);
    EXPECT_TRUE(outputs[2].frame.keyframe);
    ASSERT_TRUE(outputs[2].config);  // sets unchanged, but the request forgot them
    EXPECT_EQ(outputs[2].config->parameterSets, backend->h264ParameterSets);
    EXPECT_FALSE(outputs[3].frame.keyframe);
    EXPECT_FALSE(outputs[3].config);
}

// Trace: encode 1 is forced but fails and outputs nothing; encode 2 is forced but the backend
// ignores it, so a plain frame comes out; encode 3 is still forced and yields a key with
// configuration; only then does forcing stop. Outputs come from encodes 0, 2, 3 and 4.
TEST_F(VideoEncoderTest, RequestedKeyFrameStaysRequestedUntilOneComesOut) {
    auto encoder = make();
    encoder->encode(picture, 0.0);
    encoder->requestKeyframe();
    backend->failingEncodes = 1;
    EXPECT_FALSE(encoder->encode(picture, 0.1));  // lost
    backend->ignoreForcedKeyframes = true;
    EXPECT_TRUE(encoder->encode(picture, 0.2));  // came out, but not as a key frame
    backend->ignoreForcedKeyframes = false;
    EXPECT_TRUE(encoder->encode(picture, 0.3));
    EXPECT_TRUE(encoder->encode(picture, 0.4));

    ASSERT_EQ(backend->encodes.size(), 5u);
    EXPECT_TRUE(backend->encodes[1].forceKeyframe);
    EXPECT_TRUE(backend->encodes[2].forceKeyframe);
    EXPECT_TRUE(backend->encodes[3].forceKeyframe);
    EXPECT_FALSE(backend->encodes[4].forceKeyframe);
    ASSERT_EQ(outputs.size(), 4u);
    EXPECT_FALSE(outputs[1].config);
    EXPECT_TRUE(outputs[2].frame.keyframe);
    EXPECT_TRUE(outputs[2].config);
}

TEST_F(VideoEncoderTest, KeyFrameAtLeastEveryThirtySecondsOfPictureTime) {
    // Pictures arrive twice a second from a capture timer; their stamps are the queue's clock.
    auto encoder = make();
    ManualQueue capture("brivel.capture");
    auto timer = capture.every(0.5, [&] { encoder->encode(picture, capture.now()); });
    // Counts forced key frames among the encodes from index `from` on.
    auto forcedSince = [&](size_t from) {
        size_t n = 0;
        for (size_t i = from; i < backend->encodes.size(); ++i) n += backend->encodes[i].forceKeyframe;
        return n;
    };
    capture.advance(0.5);  // first picture at 0.5 s: forced, as every first one
    ASSERT_EQ(backend->encodes.size(), 1u);
    // Up to 30.0 s the last key frame, at 0.5 s, is only 29.5 s old, so nothing is forced.
    capture.advance(29.5);  // up to 30.0 s: 29.5 s after the key frame
    EXPECT_EQ(forcedSince(1), 0u);
    const size_t before = backend->encodes.size();
    // At 30.5 s exactly 30 s have passed since the key frame, and that picture is forced, so the
    // 30 s bound is inclusive.
    capture.advance(0.5);  // 30.5 s: 30 s since the key frame
    EXPECT_EQ(forcedSince(before), 1u);
    EXPECT_TRUE(outputs.back().frame.keyframe);
    EXPECT_FALSE(outputs.back().config);  // a periodic key frame with unchanged sets
    // The periodic key at 30.5 s restarts the count, so up to 60.0 s nothing more is forced.
    capture.advance(29.5);
    EXPECT_EQ(forcedSince(before + 1), 0u);
    timer.cancel();
}

// Presentation times are microseconds, truncated: 1.2345678 s gives 1,234,567; a negative stamp
// gives 0, and a stamp not later than the last gives the last time plus one. The backend receives
// the same value.
TEST_F(VideoEncoderTest, PresentationTimesRiseStrictly) {
    auto encoder = make();
    const std::vector<std::pair<double, std::uint64_t>> table{
        {-0.5, 0},            // negative clamps to 0
        {1.2345678, 1'234'567},
        {1.2345678, 1'234'568},  // same stamp again: one microsecond later
        {1.0, 1'234'569},     // a stamp from the past
        {2.0, 2'000'000},
    };
    for (const auto& [seconds, expected] : table) {
        ASSERT_TRUE(encoder->encode(picture, seconds));
        EXPECT_EQ(outputs.back().frame.pts, expected) << seconds;
        EXPECT_EQ(backend->encodes.back().ptsMicros, expected);
    }
}

// A picture of another size is refused before reaching the backend and produces no output, and the
// pending first key frame is not spent on it.
TEST_F(VideoEncoderTest, PictureOfAnotherSizeIsNeverFed) {
    auto encoder = make();
    PixelBuffer larger(128, 96);
    EXPECT_FALSE(encoder->encode(larger, 0.0));
    EXPECT_TRUE(backend->encodes.empty());
    EXPECT_TRUE(outputs.empty());
    EXPECT_TRUE(encoder->encode(picture, 0.1));  // the first fed picture is still the forced key frame
    EXPECT_TRUE(backend->encodes.at(0).forceKeyframe);
}

// When the backend can change its rate live, setBitrate passes the new rate to the open session:
// no second session and no key frame.
TEST_F(VideoEncoderTest, BitRateChangesLiveWhereTheEncoderCan) {
    auto encoder = make();
    encoder->encode(picture, 0.0);
    encoder->setBitrate(6'000'000);
    encoder->encode(picture, 0.1);
    EXPECT_EQ(backend->bitrateChanges, std::vector<int>{6'000'000});
    EXPECT_EQ(backend->opened.size(), 1u);
    EXPECT_FALSE(outputs.back().frame.keyframe);
}

// Without live rate changes, setBitrate opens a second session with the same codec and size at the
// new rate; the next encode goes to session 1 as a forced key frame, without configuration since
// the sets are unchanged. When no session can open, the old one carries on, and its rate, not the
// refused one, stays the rate in use, so asking for 3,000,000 again opens a third session.
TEST_F(VideoEncoderTest, EncoderThatCannotChangeItsRateIsReplaced) {
    backend->liveBitrate = false;
    auto encoder = make();
    encoder->encode(picture, 0.0);
    encoder->encode(picture, 0.1);
    encoder->setBitrate(2'000'000);
    ASSERT_EQ(backend->opened.size(), 2u);
    EXPECT_EQ(backend->opened[1].bitrate, 2'000'000);
    EXPECT_EQ(backend->opened[1].codec, CompressionCodec::h264);
    EXPECT_EQ(backend->opened[1].width, 64);
    encoder->encode(picture, 0.2);
    EXPECT_EQ(backend->encodes.back().session, 1);
    EXPECT_TRUE(backend->encodes.back().forceKeyframe);
    EXPECT_TRUE(outputs.back().frame.keyframe);
    EXPECT_FALSE(outputs.back().config);  // same parameter sets as before

    backend->available.clear();  // no replacement opens: the old encoder keeps going
    encoder->setBitrate(3'000'000);
    EXPECT_TRUE(encoder->encode(picture, 0.3));
    EXPECT_EQ(backend->encodes.back().session, 1);

    // The same rate asked again, once an encoder can open, is not taken for the one in use.
    backend->available = {CompressionCodec::h264};
    encoder->setBitrate(3'000'000);
    ASSERT_EQ(backend->opened.size(), 3u);
    EXPECT_EQ(backend->opened[2].bitrate, 3'000'000);
}

}  // namespace
}  // namespace brivel
