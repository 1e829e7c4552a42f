/*
 * Counts video frames, key frames and bytes, plus audio packets and bytes, both in total and for
 * the current interval. tick turns the interval counts into rates over the time since the last
 * tick (or since construction) and then resets them. summary reports totals over the time since
 * start and changes nothing.
 */
#include "viewer/StreamStats.hpp"

#include <algorithm>
#include <cstdio>

namespace brivel::tools {

void StreamStats::addVideo(std::size_t bytes, bool keyframe) {
    ++frames_;
    ++intervalFrames_;
    if (keyframe) ++keyframes_;
    videoBytes_ += std::int64_t(bytes);
    intervalVideoBytes_ += std::int64_t(bytes);
}

void StreamStats::addAudio(std::size_t bytes) {
    ++audioPackets_;
    audioBytes_ += std::int64_t(bytes);
    intervalAudioBytes_ += std::int64_t(bytes);
}

std::string StreamStats::tick(double nowSeconds) {
    // The 1 ms floor avoids dividing by zero when two ticks share a time.
    const double span = std::max(nowSeconds - intervalStart_, 1e-3);
    char line[128];
    // Bytes become megabits per second. For example, 1,000,000 bytes over 2 s gives 4.00 Mbit/s.
    std::snprintf(line, sizeof line, "%6.1f fps  %7.2f Mbit/s  audio %5.0f kbit/s", double(intervalFrames_) / span,
                  double(intervalVideoBytes_) * 8 / span / 1e6, double(intervalAudioBytes_) * 8 / span / 1e3);
    intervalStart_ = nowSeconds;
    intervalFrames_ = intervalVideoBytes_ = intervalAudioBytes_ = 0;
    return line;
}

std::string StreamStats::summary(double nowSeconds) const {
    const double span = std::max(nowSeconds - start_, 1e-3);
    char line[256];
    std::snprintf(line, sizeof line,
                  "%.1f s: %lld frames (%lld key), %.1f fps, %.2f Mbit/s, %.1f MB video; %lld audio packets",
                  span, static_cast<long long>(frames_), static_cast<long long>(keyframes_), double(frames_) / span,
                  double(videoBytes_) * 8 / span / 1e6, double(videoBytes_) / 1e6,
                  static_cast<long long>(audioPackets_));
    return line;
}

}  // namespace brivel::tools
