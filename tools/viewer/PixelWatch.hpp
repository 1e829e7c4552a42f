#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/Wire.hpp"

namespace brivel::tools {

// A colour as the decoded picture holds it (BT.709 limited range) and as a person reads it.
struct PixelColour {
    std::uint8_t y = 0, u = 128, v = 128;

    // Full-range sRGB-ish values for printing, e.g. "#ff0000".
    std::string hex() const;
    // Largest difference over the three components.
    int distance(const PixelColour& other) const;
    bool operator==(const PixelColour&) const = default;
};

// A decoded frame showed another colour at the watched point than the frame before it.
struct PixelChange {
    PixelColour before;
    PixelColour after;
    std::uint64_t pts = 0;  // the frame's presentation time (host clock, microseconds)
    std::int64_t frameIndex = 0;
};

// Glass-to-glass measurement: decodes every frame of the stream with FFmpeg and reports when the
// colour at one point changes. The point is a fraction of the picture (0..1 each way) so it
// survives the host scaling the screen. A change smaller than `threshold` on every component is
// compression noise, not a change.
class PixelWatch {
public:
    static constexpr int kDefaultThreshold = 24;

    PixelWatch(double x, double y, int threshold = kDefaultThreshold);
    ~PixelWatch();
    PixelWatch(const PixelWatch&) = delete;
    PixelWatch& operator=(const PixelWatch&) = delete;

    // A new configuration (codec or parameter sets) restarts decoding at the next key frame.
    void setConfig(const VideoConfig& config);
    // Decodes the frame; the change it showed, if any. Frames before the first key frame after a
    // config are skipped.
    std::optional<PixelChange> feed(const VideoFrame& frame);

    // The colour at the point in the last decoded frame.
    const std::optional<PixelColour>& colour() const { return colour_; }
    std::int64_t decodedFrames() const { return decoded_; }

private:
    struct Decoder;

    double x_, y_;
    int threshold_;
    std::optional<VideoConfig> config_;
    std::unique_ptr<Decoder> decoder_;
    bool needKeyframe_ = true;
    std::optional<PixelColour> colour_;
    std::int64_t decoded_ = 0;
};

}  // namespace brivel::tools
