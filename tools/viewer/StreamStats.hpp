#pragma once

#include <cstdint>
#include <string>

namespace brivel::tools {

// Frames and bytes of the stream, per second and in total, on the viewer's clock.
class StreamStats {
public:
    explicit StreamStats(double startSeconds) : start_(startSeconds), intervalStart_(startSeconds) {}

    void addVideo(std::size_t bytes, bool keyframe);
    void addAudio(std::size_t bytes);

    // The line for the interval that ends now, e.g. "59.8 fps  7.42 Mbit/s  audio 64 kbit/s";
    // starts the next interval.
    std::string tick(double nowSeconds);
    // Totals since the start, over `nowSeconds - start`.
    std::string summary(double nowSeconds) const;

    std::int64_t frames() const { return frames_; }
    std::int64_t keyframes() const { return keyframes_; }
    std::int64_t videoBytes() const { return videoBytes_; }
    std::int64_t audioPackets() const { return audioPackets_; }

private:
    double start_;
    double intervalStart_;
    std::int64_t frames_ = 0, keyframes_ = 0, videoBytes_ = 0, audioPackets_ = 0, audioBytes_ = 0;
    std::int64_t intervalFrames_ = 0, intervalVideoBytes_ = 0, intervalAudioBytes_ = 0;
};

}  // namespace brivel::tools
