/*
 * Drives AudioEncoder over a fake compression backend and checks packet timestamps, when configs
 * are announced, and how failing or empty input is handled. The fixture sends onConfig and
 * onPacket into one ordered events list, so a test can see that a config comes before the packets
 * it describes; packetTimes() and configCount() read that list back. Times are microseconds on a
 * 48 kHz output clock with 1024 frames per packet, so one packet lasts 21,333 µs after truncation.
 * The backend records each opened input format, each pull's limit, the cookie it hands out and
 * whether opening should fail.
 */
#include "session/AudioEncoder.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "support/encoders/FakeAudioCompression.hpp"

namespace brivel {
namespace {

using fake::FakeAudioCompression;

// Zeroed interleaved samples, frames times channels floats, with the given rate and channel count.
AudioBuffer silence(size_t frames, int rate = 48000, int channels = 2) {
    AudioBuffer buffer;
    buffer.samples.assign(frames * size_t(channels), 0.0f);
    buffer.sampleRate = rate;
    buffer.channels = channels;
    return buffer;
}

class AudioEncoderTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeAudioCompression> backend = std::make_shared<FakeAudioCompression>();
    AudioEncoder encoder{backend};
    std::vector<std::variant<AudioConfig, AudioPacket>> events;

    void SetUp() override {
        encoder.onConfig = [this](const AudioConfig& config) { events.emplace_back(config); };
        encoder.onPacket = [this](const AudioPacket& packet) { events.emplace_back(packet); };
    }
    std::vector<std::uint64_t> packetTimes() const {
        std::vector<std::uint64_t> times;
        for (const auto& e : events)
            if (auto* p = std::get_if<AudioPacket>(&e)) times.push_back(p->pts);
        return times;
    }
    size_t configCount() const {
        size_t n = 0;
        for (const auto& e : events) n += std::holds_alternative<AudioConfig>(e);
        return n;
    }
};

TEST_F(AudioEncoderTest, PacketTimesFollowTheOutputClock) {
    struct Case {
        const char* name;
        int rate;
        std::vector<size_t> buffers;
        std::vector<std::uint64_t> times;
    };
    // In the second case the 3072-frame buffer yields three packets stamped with its start, 0, and
    // the next buffer starts at frame 3072, which is 64,000 µs. In the third, 46,976 frames fill
    // 45 packets, and the buffer starting there completes the 46th at 978,666 µs.
    const std::vector<Case> cases{
        {"one packet per buffer", 48000, {1024, 1024, 1024}, {0, 21'333, 42'666}},
        {"a buffer of many packets shares its first frame's time", 48000, {3072, 1024}, {0, 0, 0, 64'000}},
        {"one second in, then the next packet", 48000, {48000 - 1024, 1024, 1024}, [] {
             std::vector<std::uint64_t> t(45, 0);  // 45 whole packets in the first 46,976 frames
             t.push_back(978'666);                 // completed by the buffer at 46,976 frames
             t.push_back(1'000'000);
             return t;
         }()},
        // 10 ms buffers at 44.1 kHz: buffer k starts at k x 10 ms, whatever the input rate.
        {"44.1 kHz input", 44100, std::vector<size_t>(11, 441), {20'000, 40'000, 60'000, 80'000, 100'000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh backend and encoder, so time starts at zero. At 44.1 kHz each
        // 441-frame buffer is 480 output frames, so packet k first completes in buffer 2k, at k x
        // 20 ms.
        backend = std::make_shared<FakeAudioCompression>();
        AudioEncoder local(backend);
        std::vector<std::uint64_t> times;
        local.onPacket = [&](const AudioPacket& p) { times.push_back(p.pts); };
        for (size_t frames : c.buffers) local.encode(silence(frames, c.rate));
        EXPECT_EQ(times, c.times);
    }
}

TEST_F(AudioEncoderTest, OneSecondOfInputAtAnotherRateIsOneSecondOfTime) {
    // 100 buffers of 441 frames are exactly one second of input; the clear drops their packets so
    // only the next buffer's packets are read.
    for (int k = 0; k < 100; ++k) encoder.encode(silence(441, 44100));
    events.clear();
    encoder.encode(silence(441 * 3, 44100));
    const auto times = packetTimes();
    ASSERT_FALSE(times.empty());
    EXPECT_EQ(times.front(), 1'000'000u);
}

TEST_F(AudioEncoderTest, ConfigWithCookieOnceBeforeTheFirstPacketOfEachConverter) {
    encoder.encode(silence(512));  // no packet yet: no config yet
    EXPECT_TRUE(events.empty());
    // That makes 2048 frames in all: one config, then two packets, both stamped with this buffer's
    // start.
    encoder.encode(silence(1536));
    encoder.encode(silence(1024));
    ASSERT_EQ(events.size(), 4u);
    const auto* config = std::get_if<AudioConfig>(&events[0]);
    ASSERT_TRUE(config);
    EXPECT_EQ(*config, (AudioConfig{48000.0, 2, backend->cookie}));
    EXPECT_EQ(configCount(), 1u);
    EXPECT_EQ(backend->opened.size(), 1u);

    encoder.reset();
    // 3072 frames came before the reset, so this packet is stamped 64,000 µs and follows a fresh
    // config from a newly opened converter.
    encoder.encode(silence(1024));
    ASSERT_EQ(events.size(), 6u);
    EXPECT_TRUE(std::holds_alternative<AudioConfig>(events[4]));
    EXPECT_EQ(std::get<AudioPacket>(events[5]).pts, 64'000u);  // times continue across the reset
    EXPECT_EQ(backend->opened.size(), 2u);
}

TEST_F(AudioEncoderTest, NewInputFormatMakesANewConverterAndConfig) {
    encoder.encode(silence(1024, 48000, 2));
    encoder.encode(silence(1024, 48000, 1));
    // 2048 frames at 96 kHz make one 1024-frame packet on the 48 kHz clock, so each buffer still
    // advances time by 21,333 µs.
    encoder.encode(silence(2048, 96000, 1));
    encoder.encode(silence(2048, 96000, 1));
    EXPECT_EQ(configCount(), 3u);
    EXPECT_EQ(backend->opened, (std::vector<std::pair<int, int>>{{48000, 2}, {48000, 1}, {96000, 1}}));
    EXPECT_EQ(packetTimes(), (std::vector<std::uint64_t>{0, 21'333, 42'666, 64'000}));
}

TEST_F(AudioEncoderTest, PacketsAreTakenInGroupsOfAtMostEight) {
    encoder.encode(silence(20 * 1024));
    EXPECT_EQ(packetTimes().size(), 20u);
    // Twenty packets drained at most eight per pull need at least three pulls.
    for (size_t max : backend->pulls) EXPECT_LE(max, 8u);
    EXPECT_GE(backend->pulls.size(), 3u);
    // The packets come out in order.
    int expected = 0;
    for (const auto& e : events) {
        if (auto* p = std::get_if<AudioPacket>(&e)) {
            EXPECT_EQ(FakeAudioCompression::packetNumber(p->data), expected++);
        }
    }
}

TEST_F(AudioEncoderTest, BuffersThatCannotBeEncodedChangeNothing) {
    encoder.encode(silence(0));
    EXPECT_TRUE(backend->opened.empty());
    backend->failOpen = true;
    encoder.encode(silence(4096));  // dropped: its frames do not count
    backend->failOpen = false;
    encoder.encode(silence(1024));
    // The zero-frame buffer opened nothing and the failed one added no time, so the first packet
    // is at 0.
    EXPECT_EQ(packetTimes(), std::vector<std::uint64_t>{0});
}

TEST_F(AudioEncoderTest, ConfigCallbackSetLateIsNotCalledForTheCurrentConverter) {
    AudioEncoder late(backend);
    size_t configs = 0;
    size_t packets = 0;
    late.onPacket = [&](const AudioPacket&) { ++packets; };
    late.encode(silence(1024));
    // The first converter already exists when onConfig is set, so its config is never replayed;
    // only reset() makes the next converter report one.
    late.onConfig = [&](const AudioConfig&) { ++configs; };
    late.encode(silence(1024));
    EXPECT_EQ(configs, 0u);
    EXPECT_EQ(packets, 2u);
    late.reset();
    late.encode(silence(1024));
    EXPECT_EQ(configs, 1u);
}

TEST_F(AudioEncoderTest, EmptyCookieGivesAConfigWithoutOne) {
    // An empty cookie gives a config whose cookie is absent rather than one holding zero bytes.
    backend->cookie.clear();
    encoder.encode(silence(1024));
    const auto* config = std::get_if<AudioConfig>(&events.at(0));
    ASSERT_TRUE(config);
    EXPECT_FALSE(config->cookie);
}

}  // namespace
}  // namespace brivel
