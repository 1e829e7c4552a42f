#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/DisplayPower.hpp"
#include "platform/ScreenCapture.hpp"

namespace brivel::test {

// A capture stream the test drives: it records starts, updates and stops, answers them as
// scripted (at once, or when the test releases a held start), and delivers the frames, sound and
// failures the test hands it, on the queues given to start, until it is stopped.
class FakeScreenCapture final : public ScreenCapture {
public:
    void start(const CaptureConfig& config, QueuePtr frameQueue, QueuePtr audioQueue, Completion done) override;
    void update(const CaptureConfig& config, Completion done) override;
    void stop(std::function<void()> done) override;

    void deliverFrame(PixelBufferPtr buffer, double time);
    void deliverAudio(AudioBuffer buffer);
    void fail(const std::string& reason);
    // Answers a start held by holdStart.
    void completeStart(std::optional<std::string> error = std::nullopt);

    // Script.
    std::optional<std::string> startError;
    std::optional<std::string> updateError;
    bool holdStart = false;

    // Record.
    std::vector<CaptureConfig> configs;  // the start's, then each update's
    int starts = 0;
    int stops = 0;
    bool running() const { return running_; }

private:
    QueuePtr frameQueue_, audioQueue_;
    Completion heldStart_;
    std::atomic<bool> running_{false};
};

// Counts display-awake holds and their releases.
class FakeDisplayPower final : public DisplayPower {
public:
    std::unique_ptr<PowerHold> holdDisplayAwake(const std::string& reason) override;

    int held() const;
    int released() const;
    std::vector<std::string> reasons() const;

private:
    struct Counts {
        mutable std::mutex mutex;
        int held = 0, released = 0;
        std::vector<std::string> reasons;
    };
    std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

}  // namespace brivel::test
