#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/Bytes.hpp"
#include "platform/PixelBuffer.hpp"

namespace brivel {

// The codecs a compression backend can be asked for.
enum class CompressionCodec { h264, hevc };

struct CompressionSettings {
    CompressionCodec codec = CompressionCodec::h264;
    int width = 0;
    int height = 0;
    int bitrate = 0;  // bits per second
    int fps = 60;
};

// One compressed picture: its NAL units in stream order, without start codes or length fields.
// Key frames carry their parameter sets in-band.
struct CompressedFrame {
    std::vector<Bytes> nalUnits;
    bool keyframe = false;
};

// A live low-latency encoder for one size and codec: one picture in, at most one picture out,
// no reordering, nothing held back between calls.
class VideoCompressionSession {
public:
    virtual ~VideoCompressionSession() = default;

    // The buffer must have the session's size. A forced frame comes out as an IDR picture.
    // No value means the picture was lost.
    virtual std::optional<CompressedFrame> encode(const PixelBuffer& picture, std::uint64_t ptsMicros,
                                                  bool forceKeyframe) = 0;
    // Retargets the rate between frames (average bits per second, at most 1.5x that in any one
    // second). False when this encoder cannot change its rate while running.
    virtual bool setBitrate(int bitsPerSecond) = 0;
};

// Creates compression sessions. Only real-time encoders count: a codec without one is
// unavailable, and open() gives none for it.
class VideoCompression {
public:
    virtual ~VideoCompression() = default;
    virtual std::unique_ptr<VideoCompressionSession> open(const CompressionSettings& settings) = 0;
};

}  // namespace brivel
