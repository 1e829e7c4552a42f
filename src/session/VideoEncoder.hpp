#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/Locked.hpp"
#include "net/Wire.hpp"
#include "platform/PixelBuffer.hpp"
#include "platform/VideoCompression.hpp"

namespace brivel {

// Turns one session's screen pictures of one size into video frames for the viewer: 4-byte
// big-endian length-prefixed NAL units, with the parameter sets split out into a VideoConfig
// that accompanies a key frame whenever they change (or were forgotten by a key-frame request).
class VideoEncoder {
public:
    // The frame is the receiver's to keep: it travels on without a copy of its data.
    using Output = std::function<void(const std::optional<VideoConfig>&, VideoFrame&&)>;

    // Key frames come at least this often, measured in picture time.
    static constexpr double kMaxKeyframeIntervalSeconds = 30;

    // Opens the first codec of `codecs` the platform can encode in real time; none when no
    // codec opens (or the list is empty).
    static std::unique_ptr<VideoEncoder> create(std::shared_ptr<VideoCompression> compression, int width, int height,
                                                int bitrate, int fps, const std::vector<VideoConfig::Codec>& codecs);

    int width() const { return width_; }
    int height() const { return height_; }
    VideoConfig::Codec codec() const { return codec_; }

    // Set right after creation, before the first encode. Called on the encoding thread, before
    // encode() returns, once per frame that came out.
    Output onOutput;

    // Encodes one picture taken at `ptsSeconds` (monotonic). A picture of another size than the
    // encoder's is refused. True when a frame was reported.
    bool encode(const PixelBuffer& picture, double ptsSeconds);
    // Retargets the rate; an encoder that cannot change it live is replaced by one that starts
    // at the new rate.
    void setBitrate(int bitsPerSecond);
    // The next frame comes out as a key frame with its configuration. It stays requested until
    // a key frame has actually come out. Safe from any thread.
    void requestKeyframe();

private:
    struct KeyState {
        bool forceKeyframe = true;
        std::uint64_t requests = 0;  // tells a request made during an encode from the one it served
        std::vector<Bytes> lastParameterSets;
    };

    VideoEncoder(std::shared_ptr<VideoCompression> compression, std::unique_ptr<VideoCompressionSession> session,
                 CompressionSettings settings, VideoConfig::Codec codec);

    std::optional<VideoConfig> configFor(std::vector<Bytes> parameterSets, std::uint64_t servedRequests);

    std::shared_ptr<VideoCompression> compression_;
    std::unique_ptr<VideoCompressionSession> session_;
    CompressionSettings settings_;
    int width_, height_;
    VideoConfig::Codec codec_;
    Locked<KeyState> keyState_;
    // Encoding thread only.
    std::optional<double> lastKeyframeAt_;
    std::optional<std::uint64_t> lastPts_;
    bool restarted_ = false;
};

}  // namespace brivel
