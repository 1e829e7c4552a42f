/*
 * Tests `PulseSoundCapture` against the test sound server. It checks that silence is recorded,
 * that a played 1 kHz tone shows up at its level, that nothing arrives after `stop`, and that a
 * missing server is reported by `start`. A third test drives an `X11ScreenCapture` and checks that
 * its audio arrives, on the audio queue, only while the session's audio flag is on. `Recording`
 * collects blocks from the capture thread under a mutex, and its condition variable wakes waiters
 * on each block.
 */
#include "platform/linux/pulse/PulseSoundCapture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <vector>

#include "Services.hpp"
#include "platform/linux/x11/X11Displays.hpp"
#include "platform/linux/x11/X11ScreenCapture.hpp"
#include "support/links/QueueWaits.hpp"

namespace brivel {
namespace {

using namespace std::chrono_literals;

// Everything recorded, in order.
struct Recording {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<AudioBuffer> blocks;
    std::vector<float> left;  // the left channel of all blocks

    void add(AudioBuffer block) {
        std::lock_guard lock(mutex);
        // Takes the first sample of each interleaved frame, stepping by the channel count.
        for (size_t i = 0; i < block.samples.size(); i += size_t(block.channels)) left.push_back(block.samples[i]);
        blocks.push_back(std::move(block));
        arrived.notify_all();
    }
    template <class Predicate>
    bool waitUntil(Predicate ready, std::chrono::milliseconds limit = 5000ms) {
        std::unique_lock lock(mutex);
        // The predicate runs with the mutex held, so callers may read `blocks` and `left` directly
        // inside it.
        return arrived.wait_for(lock, limit, [&] { return ready(); });
    }
    size_t blockCount() {
        std::lock_guard lock(mutex);
        return blocks.size();
    }
};

double rms(const std::vector<float>& samples, size_t from, size_t count) {
    double sum = 0;
    for (size_t i = from; i < from + count; ++i) sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(count));
}

// Plays a sine tone into the default output (the test server's null sink) and waits until it
// has been played.
void playTone(double hertz, double seconds) {
    // `pacat` reads raw interleaved stereo float32 at 48 kHz from our pipe. `pclose` waits for it
    // to exit.
    FILE* player = popen("pacat --playback --raw --format=float32le --rate=48000 --channels=2 --latency-msec=200", "w");
    ASSERT_TRUE(player);
    std::vector<float> samples;
    for (int i = 0; i < int(48000 * seconds); ++i) {
        // Amplitude 0.5, with the same value written to both channels.
        const float value = 0.5f * float(std::sin(2 * std::numbers::pi * hertz * i / 48000));
        samples.push_back(value);
        samples.push_back(value);
    }
    EXPECT_EQ(std::fwrite(samples.data(), sizeof(float), samples.size(), player), samples.size());
    EXPECT_EQ(pclose(player), 0);
}

TEST(PulseSoundCaptureTest, RecordsWhatIsPlayed) {
    BRIVEL_REQUIRE_PULSE();
    Recording recording;
    PulseSoundCapture capture;
    auto error = capture.start([&](AudioBuffer block) { recording.add(std::move(block)); },
                               [](std::string reason) { ADD_FAILURE() << reason; });
    ASSERT_EQ(error, std::nullopt);
    // Ten blocks must come before any sound is played, because silence produces blocks too. Their
    // RMS must be under 0.01.
    ASSERT_TRUE(recording.waitUntil([&] { return recording.blocks.size() >= 10; })) << "silence is recorded too";
    {
        std::lock_guard lock(recording.mutex);
        EXPECT_LT(rms(recording.left, 0, recording.left.size()), 0.01);
        for (const auto& block : recording.blocks) {
            EXPECT_EQ(block.sampleRate, 48000);
            EXPECT_EQ(block.channels, 2);
            EXPECT_EQ(block.frames(), size_t(PulseSoundCapture::kBlockFrames));
        }
        EXPECT_LT(recording.blocks.front().time, recording.blocks.back().time);
        // Block times are on the `monotonicSeconds` clock, so the latest one lies within a second
        // of now.
        EXPECT_NEAR(recording.blocks.back().time, monotonicSeconds(), 1.0);
    }

    playTone(1000, 1.0);
    const size_t window = 4800;  // 0.1 s
    // A player starved by a busy machine leaves gaps in the tone, so look for one whole window
    // of it anywhere in the recording rather than at a fixed place.
    auto crossingsIn = [&](size_t from) {
        int crossings = 0;
        for (size_t i = from + 1; i < from + window; ++i)
            if ((recording.left[i - 1] < 0) != (recording.left[i] < 0)) ++crossings;
        return crossings;
    };
    auto toneWindow = [&]() -> std::optional<size_t> {
        // Slides the window in steps of 600 samples (window / 8). A 0.5-amplitude sine has an RMS
        // of 0.5/√2 ≈ 0.354, and 1 kHz over 0.1 s gives 100 periods, so 200 sign changes, allowed
        // to be off by 4.
        for (size_t from = 0; from + window <= recording.left.size(); from += window / 8)
            if (std::abs(rms(recording.left, from, window) - 0.5 / std::sqrt(2.0)) < 0.05 &&
                std::abs(crossingsIn(from) - 200) <= 4)
                return from;
        return std::nullopt;
    };
    // The search runs again each time a block arrives, under the mutex, for up to 5 s.
    EXPECT_TRUE(recording.waitUntil([&] { return toneWindow().has_value(); }))
        << "no 0.1 s window holds the 1 kHz tone at its level (two sign changes per period, 100 periods)";

    capture.stop();
    const size_t atStop = recording.blockCount();
    // Once `stop` has returned, no further block may arrive within 100 ms.
    EXPECT_FALSE(recording.waitUntil([&] { return recording.blocks.size() > atStop; }, 100ms));
}

// No sound server at the given address: start says so at once, and nothing is recorded.
TEST(PulseSoundCaptureTest, AMissingServerIsReported) {
    // The variable is saved so that `Restore` can put it back on any exit, including a failed
    // ASSERT, leaving later tests with the original server.
    const char* server = std::getenv("PULSE_SERVER");
    const std::optional<std::string> saved = server ? std::optional<std::string>(server) : std::nullopt;
    ::setenv("PULSE_SERVER", "unix:/nonexistent/brivel-test-pulse", 1);
    struct Restore {
        const std::optional<std::string>& saved;
        ~Restore() { saved ? ::setenv("PULSE_SERVER", saved->c_str(), 1) : ::unsetenv("PULSE_SERVER"); }
    } restore{saved};
    Recording recording;
    PulseSoundCapture capture;
    const auto error = capture.start([&](AudioBuffer block) { recording.add(std::move(block)); },
                                     [](std::string reason) { ADD_FAILURE() << reason; });
    ASSERT_TRUE(error.has_value());
    // `rfind` at position 0 tests that the message starts with this prefix.
    EXPECT_EQ(error->rfind("The sound server cannot be recorded: ", 0), 0u) << *error;
    capture.stop();
    EXPECT_EQ(recording.blockCount(), 0u);
}

TEST(PulseSoundCaptureTest, ScreenCaptureSendsSoundOnlyWhileAudioIsOn) {
    BRIVEL_REQUIRE_X();
    BRIVEL_REQUIRE_PULSE();
    std::string error;
    auto displays = X11Displays::create(error);
    ASSERT_TRUE(displays) << error;
    Recording recording;
    auto audioQueue = makeThreadQueue("brivel.audio");
    X11ScreenCapture capture([] { return std::make_shared<PulseSoundCapture>(); });
    capture.onAudio = [&](AudioBuffer block) {
        EXPECT_TRUE(audioQueue->isCurrent());
        recording.add(std::move(block));
    };
    std::mutex mutex;
    std::condition_variable answered;
    int answers = 0;
    // Counts the answers to `start` and `update`, each of which must report success (nullopt).
    auto answer = [&](std::optional<std::string> result) {
        EXPECT_EQ(result, std::nullopt);
        std::lock_guard lock(mutex);
        ++answers;
        answered.notify_all();
    };
    auto waitForAnswers = [&](int count) {
        std::unique_lock lock(mutex);
        return answered.wait_for(lock, 3s, [&] { return answers >= count; });
    };

    const std::uint32_t main = displays->mainDisplayID();
    // The last field is the audio flag: off here, so no block may arrive in 200 ms.
    capture.start({main, 320, 180, false}, makeThreadQueue("brivel.capture"), audioQueue, answer);
    ASSERT_TRUE(waitForAnswers(1));
    EXPECT_FALSE(recording.waitUntil([&] { return !recording.blocks.empty(); }, 200ms)) << "audio is off";

    // Turning audio on must start blocks arriving on the audio queue.
    capture.update({main, 320, 180, true}, answer);
    ASSERT_TRUE(waitForAnswers(2));
    ASSERT_TRUE(recording.waitUntil([&] { return recording.blocks.size() >= 5; }));

    capture.update({main, 320, 180, false}, answer);
    ASSERT_TRUE(waitForAnswers(3));
    // The sound capture has stopped by now; blocks it read before that may still wait on the
    // audio queue. Once they are in, nothing more comes.
    ASSERT_TRUE(testing::drain(*audioQueue));
    const size_t afterOff = recording.blockCount();
    EXPECT_FALSE(recording.waitUntil([&] { return recording.blocks.size() > afterOff; }, 200ms));

    bool stopped = false;
    capture.stop([&] {
        std::lock_guard lock(mutex);
        stopped = true;
        answered.notify_all();
    });
    std::unique_lock lock(mutex);
    EXPECT_TRUE(answered.wait_for(lock, 3s, [&] { return stopped; }));
}

}  // namespace
}  // namespace brivel
