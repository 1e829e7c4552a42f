#include "session/VideoEncoder.hpp"

#include <algorithm>

#include "base/Time.hpp"

namespace brivel {

namespace {

CompressionCodec compressionCodec(VideoConfig::Codec codec) {
    return codec == VideoConfig::Codec::hevc ? CompressionCodec::hevc : CompressionCodec::h264;
}

int nalType(VideoConfig::Codec codec, const Bytes& unit) {
    if (unit.empty()) return -1;
    return codec == VideoConfig::Codec::h264 ? unit[0] & 0x1f : (unit[0] >> 1) & 0x3f;
}

// H.264 SPS 7, PPS 8; HEVC VPS 32, SPS 33, PPS 34. Sorting by type gives the order decoders
// are configured in.
bool isParameterSet(VideoConfig::Codec codec, int type) {
    return codec == VideoConfig::Codec::h264 ? (type == 7 || type == 8) : (type >= 32 && type <= 34);
}

struct SplitFrame {
    std::vector<Bytes> parameterSets;
    Bytes payload;
};

SplitFrame split(VideoConfig::Codec codec, std::vector<Bytes> units) {
    SplitFrame out;
    std::vector<std::pair<int, Bytes>> sets;
    for (auto& unit : units) {
        const int type = nalType(codec, unit);
        if (isParameterSet(codec, type)) {
            sets.emplace_back(type, std::move(unit));
            continue;
        }
        appendBE32(out.payload, std::uint32_t(unit.size()));
        out.payload.insert(out.payload.end(), unit.begin(), unit.end());
    }
    std::stable_sort(sets.begin(), sets.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& set : sets) out.parameterSets.push_back(std::move(set.second));
    return out;
}

}  // namespace

std::unique_ptr<VideoEncoder> VideoEncoder::create(std::shared_ptr<VideoCompression> compression, int width, int height,
                                                   int bitrate, int fps, const std::vector<VideoConfig::Codec>& codecs) {
    if (!compression) return nullptr;
    for (const auto codec : codecs) {
        const CompressionSettings settings{compressionCodec(codec), width, height, bitrate, fps};
        if (auto session = compression->open(settings)) {
            return std::unique_ptr<VideoEncoder>(new VideoEncoder(std::move(compression), std::move(session), settings, codec));
        }
    }
    return nullptr;
}

VideoEncoder::VideoEncoder(std::shared_ptr<VideoCompression> compression, std::unique_ptr<VideoCompressionSession> session,
                           CompressionSettings settings, VideoConfig::Codec codec)
    : compression_(std::move(compression)),
      session_(std::move(session)),
      settings_(settings),
      width_(settings.width),
      height_(settings.height),
      codec_(codec) {}

bool VideoEncoder::encode(const PixelBuffer& picture, double ptsSeconds) {
    // The session re-creates the encoder when the capture size changes; a picture still in
    // flight at the old size must not reach an encoder opened for the new one.
    if (picture.width() != width_ || picture.height() != height_) return false;

    // Decoders order and time frames by pts; equal or falling stamps (a re-encoded still
    // picture, two clocks) would be dropped or reordered.
    std::uint64_t pts = microsecondsFromSeconds(ptsSeconds);
    if (lastPts_ && pts <= *lastPts_) pts = *lastPts_ + 1;
    lastPts_ = pts;

    const auto [requested, requests] = keyState_.with([](KeyState& s) { return std::pair(s.forceKeyframe, s.requests); });
    const bool overdue = lastKeyframeAt_ && ptsSeconds - *lastKeyframeAt_ >= kMaxKeyframeIntervalSeconds;
    auto compressed = session_->encode(picture, pts, requested || overdue || restarted_);
    if (!compressed) return false;  // a requested key frame stays requested

    const bool keyframe = compressed->keyframe;
    auto [parameterSets, payload] = split(codec_, std::move(compressed->nalUnits));
    std::optional<VideoConfig> config;
    if (keyframe) {
        lastKeyframeAt_ = ptsSeconds;
        restarted_ = false;
        config = configFor(std::move(parameterSets), requests);
    }
    if (onOutput) onOutput(config, VideoFrame{keyframe, pts, std::move(payload)});
    return true;
}

std::optional<VideoConfig> VideoEncoder::configFor(std::vector<Bytes> parameterSets, std::uint64_t servedRequests) {
    const bool changed = keyState_.with([&](KeyState& s) {
        if (s.requests == servedRequests) s.forceKeyframe = false;
        if (parameterSets.empty() || parameterSets == s.lastParameterSets) return false;
        s.lastParameterSets = parameterSets;
        return true;
    });
    if (!changed) return std::nullopt;
    return VideoConfig{codec_, width_, height_, std::move(parameterSets)};
}

void VideoEncoder::setBitrate(int bitsPerSecond) {
    if (bitsPerSecond <= 0 || bitsPerSecond == settings_.bitrate) return;
    if (session_->setBitrate(bitsPerSecond)) {
        settings_.bitrate = bitsPerSecond;
        return;
    }
    // Kept when no replacement opens: the old rate is better than no video. The rate stays the
    // old one too, so the same request later tries again.
    auto wanted = settings_;
    wanted.bitrate = bitsPerSecond;
    if (auto replacement = compression_->open(wanted)) {
        session_ = std::move(replacement);
        settings_ = wanted;
        restarted_ = true;
    }
}

void VideoEncoder::requestKeyframe() {
    keyState_.with([](KeyState& s) {
        s.forceKeyframe = true;
        ++s.requests;
        s.lastParameterSets.clear();
    });
}

}  // namespace brivel
