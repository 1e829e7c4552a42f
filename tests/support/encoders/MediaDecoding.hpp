#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Bytes.hpp"

namespace brivel::media {

// Annex B for a decoder: every parameter set, then every NAL unit of a 4-byte big-endian
// length-prefixed payload, each behind a 00 00 00 01 start code. None when a length runs past
// the payload's end.
std::optional<Bytes> annexB(const std::vector<Bytes>& parameterSets, ByteView lengthPrefixed);

// The NAL units of a length-prefixed payload; none when it is malformed.
std::optional<std::vector<Bytes>> lengthPrefixedUnits(ByteView payload);

// A decoded picture as three tight 8-bit planes (chroma at half size) and the colour signalling
// the stream carried.
struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> y, u, v;
    bool keyframe = false;
    bool bt709 = false;         // matrix, primaries and transfer all BT.709
    bool limitedRange = false;  // MPEG (video) range
};

// FFmpeg's H.264 or HEVC software decoder, one picture out per access unit in.
class VideoDecoder {
public:
    explicit VideoDecoder(const std::string& codecName);  // "h264" or "hevc"
    ~VideoDecoder();
    std::vector<Picture> decode(ByteView annexBAccessUnit);
    std::vector<Picture> flush();

private:
    struct State;
    std::unique_ptr<State> state_;
    std::vector<Picture> drain();
};

// Every picture of one length-prefixed frame decoded on its own, after the parameter sets, by a
// fresh decoder that is then flushed; none when the payload is malformed.
std::optional<std::vector<Picture>> decodeAlone(const std::string& codecName, const std::vector<Bytes>& parameterSets,
                                                ByteView lengthPrefixed);

// Every syntax element FFmpeg's own H.264 header parser (the trace_headers bitstream filter) reads
// from an Annex B stream, by name, each with its values in stream order; none when the parser
// cannot run or rejects the stream.
std::optional<std::map<std::string, std::vector<std::int64_t>>> h264HeaderFields(ByteView annexBStream);

// The AudioSpecificConfig inside an MPEG-4 ES descriptor (the body of an esds box).
std::optional<Bytes> audioSpecificConfigFromEsDescriptor(ByteView descriptor);

// FFmpeg's AAC decoder configured from an AudioSpecificConfig.
class AacDecoder {
public:
    explicit AacDecoder(const Bytes& audioSpecificConfig);
    ~AacDecoder();
    bool ok() const;
    int sampleRate() const;
    int channels() const;
    // Decoded samples of one packet, one vector per channel.
    std::vector<std::vector<float>> decode(ByteView packet);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace brivel::media
