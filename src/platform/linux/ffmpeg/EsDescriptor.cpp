/*
 * Builds the MPEG-4 ES descriptor bytes of an AAC stream by nesting descriptors. The
 * AudioSpecificConfig goes inside a decoder-specific info descriptor, and that goes into a decoder
 * config that also carries buffer size and bitrates. The decoder config goes into the ES
 * descriptor next to a sync-layer config. descriptor() puts the tag and length in front of each
 * body.
 */
#include "platform/linux/ffmpeg/EsDescriptor.hpp"

#include <cstdint>

namespace brivel {

namespace {

constexpr std::uint8_t kEsDescriptorTag = 0x03;
constexpr std::uint8_t kDecoderConfigTag = 0x04;
constexpr std::uint8_t kDecoderSpecificInfoTag = 0x05;
constexpr std::uint8_t kSyncLayerConfigTag = 0x06;
constexpr std::uint8_t kObjectTypeMpeg4Audio = 0x40;
constexpr std::uint8_t kStreamTypeAudio = 0x05;

// A descriptor: tag, size in 7-bit groups (high bit = more follows), body.
Bytes descriptor(std::uint8_t tag, const Bytes& body) {
    Bytes out{tag};
    int groups = 1;
    while (groups < 4 && (body.size() >> (7 * groups)) != 0) ++groups;
    for (int g = groups - 1; g >= 0; --g) {
        const std::uint8_t bits = std::uint8_t((body.size() >> (7 * g)) & 0x7f);
        out.push_back(g > 0 ? std::uint8_t(bits | 0x80) : bits);
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

}  // namespace

Bytes aacEsDescriptor(ByteView audioSpecificConfig, int averageBitrate, int maxPacketBytes) {
    // The second byte packs the stream type into its upper six bits, then an upstream bit of 0 and
    // a reserved bit of 1: 0x05 << 2 | 1 gives 0x15.
    Bytes decoderConfig{kObjectTypeMpeg4Audio, std::uint8_t(kStreamTypeAudio << 2 | 1)};
    // The buffer size field is 24 bits wide; only the low three bytes are written.
    const auto bufferSize = std::uint32_t(maxPacketBytes);
    decoderConfig.push_back(std::uint8_t(bufferSize >> 16));
    decoderConfig.push_back(std::uint8_t(bufferSize >> 8));
    decoderConfig.push_back(std::uint8_t(bufferSize));
    appendBE32(decoderConfig, std::uint32_t(averageBitrate));  // maximum
    appendBE32(decoderConfig, std::uint32_t(averageBitrate));  // average
    append(decoderConfig, descriptor(kDecoderSpecificInfoTag, Bytes(audioSpecificConfig.begin(), audioSpecificConfig.end())));

    Bytes es{0, 0, 0};  // ES_ID 0, no dependency, URL or OCR stream
    append(es, descriptor(kDecoderConfigTag, decoderConfig));
    append(es, descriptor(kSyncLayerConfigTag, Bytes{0x02}));  // predefined: MP4 file
    return descriptor(kEsDescriptorTag, es);
}

}  // namespace brivel
