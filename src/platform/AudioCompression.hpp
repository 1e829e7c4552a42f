#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "base/Bytes.hpp"
#include "platform/AudioBuffer.hpp"

namespace brivel {

// The fixed AAC-LC output of the host's sound stream.
struct AacSettings {
    int sampleRate = 48000;
    int channels = 2;
    int bitrate = 128000;
    static constexpr int kFramesPerPacket = 1024;
};

// Converts PCM of one input format (rate and channel count) to AAC packets.
class AacConverter {
public:
    virtual ~AacConverter() = default;

    // Hands one buffer of the converter's input format over, once. False when it could not be
    // converted (the packets already waiting stay available).
    virtual bool push(const AudioBuffer& pcm) = 0;
    // Takes up to maxPackets finished packets, oldest first; empty when none is ready.
    virtual std::vector<Bytes> pull(std::size_t maxPackets) = 0;
    // The MPEG-4 ES descriptor (the body of an esds box) wrapping the AudioSpecificConfig; empty
    // when the encoder has none.
    virtual Bytes cookie() const = 0;
};

class AudioCompression {
public:
    virtual ~AudioCompression() = default;
    // None when no converter can be made for that input.
    virtual std::unique_ptr<AacConverter> open(int inputRate, int inputChannels, const AacSettings& output) = 0;
};

}  // namespace brivel
