/*
 * Decodes the fed video frames and samples the colour at one point given as a fraction of the
 * picture, reporting a change when any colour component moves by at least the threshold. setConfig
 * builds a fresh decoder for each differing config and makes feed wait for a key frame. feed then
 * wraps each frame as an Annex B access unit, with the parameter sets in front on key frames, and
 * decodes it. For every decoded picture it updates the remembered colour and the decoded count.
 * PixelColour turns the sampled YUV into a hex string and measures a difference as the largest
 * component gap.
 */
#include "viewer/PixelWatch.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "support/encoders/MediaDecoding.hpp"

namespace brivel::tools {

std::string PixelColour::hex() const {
    // BT.709, limited range in, full range out.
    const double luma = (double(y) - 16) * 255.0 / 219.0;
    // Chroma is centred on 128 and spans 224 steps in limited range. For example y=235, u=v=128
    // gives luma 255 and cb=cr=0, which prints "#ffffff".
    const double cb = (double(u) - 128) * 255.0 / 224.0;
    const double cr = (double(v) - 128) * 255.0 / 224.0;
    auto clamp = [](double value) { return int(std::lround(std::clamp(value, 0.0, 255.0))); };
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", clamp(luma + 1.5748 * cr),
                  clamp(luma - 0.1873 * cb - 0.4681 * cr), clamp(luma + 1.8556 * cb));
    return text;
}

int PixelColour::distance(const PixelColour& other) const {
    // The difference is the single largest gap, not a sum. (100,128,128) against (110,120,128)
    // gives 10.
    return std::max({std::abs(int(y) - int(other.y)), std::abs(int(u) - int(other.u)), std::abs(int(v) - int(other.v))});
}

struct PixelWatch::Decoder {
    explicit Decoder(const VideoConfig& config)
        : decoder(config.codec == VideoConfig::Codec::h264 ? "h264" : "hevc"), parameterSets(config.parameterSets) {}
    media::VideoDecoder decoder;
    std::vector<Bytes> parameterSets;
};

PixelWatch::PixelWatch(double x, double y, int threshold)
    : x_(std::clamp(x, 0.0, 1.0)), y_(std::clamp(y, 0.0, 1.0)), threshold_(threshold) {}

PixelWatch::~PixelWatch() = default;

void PixelWatch::setConfig(const VideoConfig& config) {
    // An equal config keeps the running decoder and its reference state, so the stream does not
    // have to restart at a key frame.
    if (config_ && *config_ == config) return;
    config_ = config;
    decoder_ = std::make_unique<Decoder>(config);
    needKeyframe_ = true;
}

std::optional<PixelChange> PixelWatch::feed(const VideoFrame& frame) {
    // There is no decoder before the first config. After each new config, frames are dropped
    // undecoded until a key frame arrives.
    if (!decoder_ || (needKeyframe_ && !frame.keyframe)) return std::nullopt;
    // Key frames carry the parameter sets in front, so a decoder can always start there.
    auto accessUnit = media::annexB(frame.keyframe ? decoder_->parameterSets : std::vector<Bytes>{}, frame.data);
    if (!accessUnit) return std::nullopt;
    needKeyframe_ = false;
    std::optional<PixelChange> change;
    for (const media::Picture& picture : decoder_->decoder.decode(*accessUnit)) {
        if (picture.y.empty() || picture.width < 2 || picture.height < 2) continue;
        // The min keeps x=1.0 inside the picture. At width 1920 the point lands on 1919, not 1920.
        const int px = std::min(int(x_ * picture.width), picture.width - 1);
        const int py = std::min(int(y_ * picture.height), picture.height - 1);
        // The chroma index assumes half-resolution planes with width/2 samples per row. For
        // px=101, py=51 and width 1920 it is 25*960+50.
        const size_t chromaAt = size_t(py / 2) * size_t(picture.width / 2) + size_t(px / 2);
        const PixelColour now{picture.y[size_t(py) * size_t(picture.width) + size_t(px)], picture.u[chromaAt],
                              picture.v[chromaAt]};
        // The first picture only sets the colour. If one access unit yields several pictures, the
        // last change is the one reported, and its frameIndex is the zero-based count taken before
        // the increment.
        if (colour_ && colour_->distance(now) >= threshold_)
            change = PixelChange{*colour_, now, frame.pts, decoded_};
        colour_ = now;
        ++decoded_;
    }
    return change;
}

}  // namespace brivel::tools
