#pragma once

#include <memory>

#include "platform/ScreenCapture.hpp"
#include "platform/SoundCapture.hpp"

namespace brivel {

// Screen capture of one RandR monitor over MIT-SHM, on a thread of its own with its own X
// connection. DAMAGE tells a changed screen from a still one; libswscale converts to NV12.
// Sound, while on, comes from a sound capture made by the given factory.
class X11ScreenCapture final : public ScreenCapture {
public:
    static constexpr int kFramesPerSecond = 60;
    // The picture the session keeps for re-encoding, one waiting for the encoder and one being
    // grabbed. More only queue up behind a slow encoder, each a frame older than the screen and
    // 3 MB at 1080p; with none free the capture grabs the newest picture once one comes back.
    static constexpr int kPoolSize = 3;

    explicit X11ScreenCapture(SoundCaptureFactory makeSound = {}, int scaleThreads = 4);
    ~X11ScreenCapture() override;

    void start(const CaptureConfig& config, QueuePtr frameQueue, QueuePtr audioQueue, Completion done) override;
    void update(const CaptureConfig& config, Completion done) override;
    void stop(std::function<void()> done) override;

    struct Engine;

private:
    SoundCaptureFactory makeSound_;
    int scaleThreads_;
    std::shared_ptr<Engine> engine_;
};

}  // namespace brivel
