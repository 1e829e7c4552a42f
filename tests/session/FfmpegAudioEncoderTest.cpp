// The audio encoder over FFmpeg: a tone goes in, and FFmpeg's AAC decoder, configured only from
// the announced cookie, must give the same tone back.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "platform/linux/ffmpeg/FfmpegAudioCompression.hpp"
#include "session/AudioEncoder.hpp"
#include "support/encoders/MediaDecoding.hpp"

namespace brivel {
namespace {

struct Tone {
    std::vector<AudioConfig> configs;
    std::vector<AudioPacket> packets;
};

// `seconds` of a sine at `hz` and `amplitude` on every channel, in 10 ms capture buffers.
Tone encodeTone(int rate, int channels, double hz, double amplitude, double seconds) {
    Tone tone;
    AudioEncoder encoder(makeFfmpegAudioCompression());
    encoder.onConfig = [&](const AudioConfig& c) { tone.configs.push_back(c); };
    encoder.onPacket = [&](const AudioPacket& p) { tone.packets.push_back(p); };
    const int perBuffer = rate / 100;
    const int total = int(seconds * rate);
    for (int start = 0; start < total; start += perBuffer) {
        AudioBuffer buffer;
        buffer.sampleRate = rate;
        buffer.channels = channels;
        for (int i = start; i < start + perBuffer; ++i) {
            const auto value = float(amplitude * std::sin(2 * std::numbers::pi * hz * i / rate));
            for (int c = 0; c < channels; ++c) buffer.samples.push_back(value);
        }
        encoder.encode(buffer);
    }
    return tone;
}

struct Measured {
    double hz = 0;
    double rms = 0;
};

// Frequency from rising zero crossings, level as RMS, over a stretch past the encoder's start-up.
Measured measure(const std::vector<float>& samples, int rate) {
    const size_t from = 4096, to = samples.size() - 2048;
    size_t first = 0, last = 0, crossings = 0;
    double energy = 0;
    for (size_t i = from; i < to; ++i) {
        energy += double(samples[i]) * samples[i];
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    Measured m;
    if (crossings > 1) m.hz = double(crossings - 1) * rate / double(last - first);
    m.rms = std::sqrt(energy / double(to - from));
    return m;
}

class FfmpegAudioEncoderTest : public ::testing::TestWithParam<int> {};

TEST_P(FfmpegAudioEncoderTest, ToneSurvivesTheRoundTripThroughTheCookie) {
    const int inputRate = GetParam();
    const Tone tone = encodeTone(inputRate, 2, 440.0, 0.5, 2.0);

    ASSERT_EQ(tone.configs.size(), 1u);
    const AudioConfig& config = tone.configs[0];
    EXPECT_EQ(config.sampleRate, 48000.0);
    EXPECT_EQ(config.channels, 2);
    ASSERT_TRUE(config.cookie);
    ASSERT_EQ(config.cookie->at(0), 0x03) << "the cookie is an ES descriptor";
    const auto asc = media::audioSpecificConfigFromEsDescriptor(*config.cookie);
    ASSERT_TRUE(asc);
    // AAC-LC (object type 2), 48 kHz (index 3), two channels; what follows may only signal
    // that no SBR is present.
    ASSERT_GE(asc->size(), 2u);
    EXPECT_EQ((*asc)[0], 0x11);
    EXPECT_EQ((*asc)[1], 0x90);

    media::AacDecoder decoder(*asc);
    ASSERT_TRUE(decoder.ok());
    std::vector<float> left, right;
    for (const auto& packet : tone.packets) {
        auto channels = decoder.decode(packet.data);
        ASSERT_EQ(channels.size(), 2u);
        left.insert(left.end(), channels[0].begin(), channels[0].end());
        right.insert(right.end(), channels[1].begin(), channels[1].end());
    }
    EXPECT_EQ(decoder.sampleRate(), 48000);
    // Two seconds at 48 kHz, less what the encoder still holds.
    EXPECT_GE(left.size(), size_t(2 * 48000 - 3 * 1024));
    for (const auto* channel : {&left, &right}) {
        const Measured m = measure(*channel, 48000);
        EXPECT_NEAR(m.hz, 440.0, 1.0);
        EXPECT_NEAR(m.rms, 0.5 / std::sqrt(2.0), 0.03);
    }

    // Times rise with the output clock: the last packet comes from the last 10 ms buffer or
    // shortly before it, whatever the input rate.
    for (size_t i = 1; i < tone.packets.size(); ++i) EXPECT_GT(tone.packets[i].pts, tone.packets[i - 1].pts);
    EXPECT_NEAR(double(tone.packets.back().pts), 1'990'000.0, 20'000.0);
}

INSTANTIATE_TEST_SUITE_P(InputRates, FfmpegAudioEncoderTest, ::testing::Values(48000, 44100),
                         [](const auto& info) { return std::to_string(info.param) + "Hz"; });

TEST(FfmpegAudioEncoderMono, MonoInputBecomesStereo) {
    const Tone tone = encodeTone(48000, 1, 1000.0, 0.25, 1.0);
    ASSERT_EQ(tone.configs.size(), 1u);
    media::AacDecoder decoder(*media::audioSpecificConfigFromEsDescriptor(*tone.configs[0].cookie));
    std::vector<float> left;
    for (const auto& packet : tone.packets) {
        auto channels = decoder.decode(packet.data);
        ASSERT_EQ(channels.size(), 2u);
        left.insert(left.end(), channels[0].begin(), channels[0].end());
    }
    EXPECT_NEAR(measure(left, 48000).hz, 1000.0, 2.0);
    EXPECT_GT(measure(left, 48000).rms, 0.1);
}

}  // namespace
}  // namespace brivel
