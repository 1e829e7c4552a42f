#pragma once

#include <cstdint>
#include <optional>

#include "net/TransportKind.hpp"

namespace brivel {

// How hard the video path pushes each transport: slower links carry fewer pixels, fewer bits and
// a shorter backlog before frames are dropped.
struct TransportTuning {
    std::int64_t dropBacklog;   // bytes queued in the channel above which a frame is not encoded
    int maxBitrate;             // starting rate, and the ceiling of every raise
    std::int64_t raiseBacklog;  // the rate only rises while fewer bytes than this are queued
    int widthCap;               // widest capture and encode size, in pixels
};

TransportTuning tuning(TransportKind kind);

struct PixelSize {
    int width = 0;
    int height = 0;
    bool isEmpty() const { return width <= 0 || height <= 0; }
    bool operator==(const PixelSize&) const = default;
};

// The capture and encode size for a display of the given pixel size: capped to the transport's
// width (keeping the aspect ratio), both sides rounded down to even numbers. A display without a
// size gives an empty size.
PixelSize capturePixelSize(int displayWidth, int displayHeight, TransportKind kind);

namespace rate {
inline constexpr int kMinimumAfterDrop = 2'000'000;
inline constexpr double kStatisticsPeriod = 1.0;
}  // namespace rate

// The bit rate for the next second, from what the last second saw: any dropped frame lowers it
// by a quarter (not below 2 Mbit/s); a quiet second with a short backlog raises it by a tenth up
// to the transport's maximum. None keeps the current rate.
std::optional<int> nextBitrate(int current, std::int64_t droppedFrames, std::int64_t queuedBytes, TransportKind kind);

}  // namespace brivel
