#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Queue.hpp"
#include "platform/AudioBuffer.hpp"
#include "platform/PixelBuffer.hpp"

namespace brivel {

// What a capture stream records: one display, scaled to an output size, with or without sound.
struct CaptureConfig {
    std::uint32_t displayID = 0;
    int width = 0;  // output size in pixels; even. 0 means the display's own size
    int height = 0;
    bool audio = false;
    bool operator==(const CaptureConfig&) const = default;
};

// A complete screen frame: the screen changed since the previous one, or the stream started or
// was reconfigured. A still screen produces no frames.
struct ScreenFrame {
    PixelBufferPtr buffer;  // NV12, BT.709 limited range, at the configured output size
    double time = 0;        // CLOCK_MONOTONIC seconds of the grab
};

// A running capture of one display at up to 60 frames per second, plus the system's sound while
// audio is on. Buffers come from a small pool: holding many of them makes the stream skip grabs
// until one is released.
//
// Callbacks are set before start. Frames arrive on the frame queue, sound on the audio queue;
// onStop (a readable reason) runs at most once, on the stream's own thread, when the stream fails
// on its own. Completions run on the stream's own thread (or at once when it has ended). After
// stop's completion no callback runs.
class ScreenCapture {
public:
    using Completion = std::function<void(std::optional<std::string> error)>;

    virtual ~ScreenCapture() = default;

    std::function<void(ScreenFrame)> onFrame;
    std::function<void(AudioBuffer)> onAudio;
    std::function<void(std::string reason)> onStop;

    virtual void start(const CaptureConfig& config, QueuePtr frameQueue, QueuePtr audioQueue, Completion done) = 0;
    // Switches display, size or sound on the running stream. A failed update leaves the stream
    // as it was. The next frame after a successful update is complete.
    virtual void update(const CaptureConfig& config, Completion done) = 0;
    virtual void stop(std::function<void()> done) = 0;
};

using ScreenCapturePtr = std::shared_ptr<ScreenCapture>;

}  // namespace brivel
