#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "net/Wire.hpp"
#include "platform/AudioBuffer.hpp"
#include "platform/AudioCompression.hpp"

namespace brivel {

// Turns one session's captured sound into AAC-LC packets (48 kHz, stereo, 128 kbit/s). Each
// converter announces its format once, with its cookie, before its first packet. Not thread
// safe: every call, the callbacks included, runs on the audio queue.
class AudioEncoder {
public:
    static constexpr int kSampleRate = 48000;
    static constexpr int kChannels = 2;
    static constexpr int kBitrate = 128000;
    static constexpr std::size_t kPacketsPerGroup = 8;

    explicit AudioEncoder(std::shared_ptr<AudioCompression> compression);

    std::function<void(const AudioConfig&)> onConfig;
    std::function<void(const AudioPacket&)> onPacket;

    // Converts one buffer and reports the packets it completes. Every packet completed by one
    // buffer carries the time of that buffer's first frame on the 48 kHz output clock.
    void encode(const AudioBuffer& pcm);
    // Drops the converter, so the next buffer makes a new one and announces the format again.
    // Time stamps continue.
    void reset();

private:
    struct Format {
        int rate = 0;
        int channels = 0;
        bool operator==(const Format&) const = default;
    };

    std::uint64_t outputFrames() const;
    void retireConverter();
    void emit(const std::vector<Bytes>& packets, std::uint64_t pts);

    std::shared_ptr<AudioCompression> compression_;
    std::unique_ptr<AacConverter> converter_;
    std::optional<Format> inputFormat_;
    bool sentConfig_ = false;
    // Time on the output clock: frames earlier converters took, converted to 48 kHz, plus the
    // current converter's input frames, converted at its rate. Counting input frames alone
    // would run slow or fast for input at another rate.
    std::uint64_t earlierOutputFrames_ = 0;
    std::uint64_t converterInputFrames_ = 0;
};

}  // namespace brivel
