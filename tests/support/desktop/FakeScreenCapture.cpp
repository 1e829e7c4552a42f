/*
 * Simulates a capture stream whose running flag gates delivery. start() records the config and
 * queues, then answers at once with startError or keeps the completion for completeStart(). Frames
 * and audio are posted to the start's queues and running is checked again when the posted work
 * runs. FakeDisplayPower hands out holds that count their release once, through counts shared with
 * each hold.
 */
#include "support/desktop/FakeScreenCapture.hpp"

#include <atomic>
#include <utility>

namespace brivel::test {

void FakeScreenCapture::start(const CaptureConfig& config, QueuePtr frameQueue, QueuePtr audioQueue, Completion done) {
    ++starts;
    configs.push_back(config);
    frameQueue_ = std::move(frameQueue);
    audioQueue_ = std::move(audioQueue);
    if (holdStart) {
        heldStart_ = std::move(done);
        return;
    }
    // A scripted error leaves the stream stopped; done receives the error or nullopt.
    running_ = !startError;
    if (done) done(startError);
}

void FakeScreenCapture::completeStart(std::optional<std::string> error) {
    running_ = !error;
    // running_ is set even when no start is held. exchange clears the completion, so a second call
    // does not answer again.
    if (auto done = std::exchange(heldStart_, nullptr)) done(error);
}

void FakeScreenCapture::update(const CaptureConfig& config, Completion done) {
    // A failed update is not recorded, so configs lists only accepted ones.
    if (!updateError) configs.push_back(config);
    if (done) done(updateError);
}

void FakeScreenCapture::stop(std::function<void()> done) {
    ++stops;
    running_ = false;
    if (done) done();
}

void FakeScreenCapture::deliverFrame(PixelBufferPtr buffer, double time) {
    if (!running_ || !frameQueue_) return;
    // Captures this, so the fake must outlive the posted work. A stop between posting and running
    // drops the frame.
    frameQueue_->async([this, frame = ScreenFrame{std::move(buffer), time}] {
        if (running_ && onFrame) onFrame(frame);
    });
}

void FakeScreenCapture::deliverAudio(AudioBuffer buffer) {
    if (!running_ || !audioQueue_) return;
    audioQueue_->async([this, buffer = std::move(buffer)] {
        if (running_ && onAudio) onAudio(buffer);
    });
}

void FakeScreenCapture::fail(const std::string& reason) {
    // A failure while stopped is ignored, so onStop fires at most once per run.
    if (!running_) return;
    running_ = false;
    if (onStop) onStop(reason);
}

namespace {

class FakeHold final : public PowerHold {
public:
    explicit FakeHold(std::function<void()> onRelease) : onRelease_(std::move(onRelease)) {}
    ~FakeHold() override { release(); }
    void release() override {
        // exchange makes release idempotent: an explicit release followed by destruction counts
        // one release.
        if (!released_.exchange(true)) onRelease_();
    }

private:
    std::function<void()> onRelease_;
    std::atomic<bool> released_{false};
};

}  // namespace

std::unique_ptr<PowerHold> FakeDisplayPower::holdDisplayAwake(const std::string& reason) {
    {
        std::lock_guard lock(counts_->mutex);
        ++counts_->held;
        counts_->reasons.push_back(reason);
    }
    // The callback owns its own shared_ptr to the counts, so a hold that outlives its
    // FakeDisplayPower still has them to update.
    return std::make_unique<FakeHold>([counts = counts_] {
        std::lock_guard lock(counts->mutex);
        ++counts->released;
    });
}

int FakeDisplayPower::held() const {
    std::lock_guard lock(counts_->mutex);
    return counts_->held;
}

int FakeDisplayPower::released() const {
    std::lock_guard lock(counts_->mutex);
    return counts_->released;
}

std::vector<std::string> FakeDisplayPower::reasons() const {
    std::lock_guard lock(counts_->mutex);
    return counts_->reasons;
}

}  // namespace brivel::test
