#pragma once

#include <memory>
#include <thread>

#include "platform/SoundCapture.hpp"

namespace brivel {

// Records the default output's monitor source of the PulseAudio server (PipeWire's pulse server
// too) as 48 kHz stereo float32, in blocks of 512 frames (10.7 ms), on a thread of its own.
//
// The server is asked for fragments of one block and to set the output's latency to match
// (PA_STREAM_ADJUST_LATENCY): a monitor otherwise follows the output's own latency, which an idle
// output or a player with a long buffer sets to seconds, and its sound then arrives in lumps that
// late. Two blocks make one AAC frame, so a frame is whole as soon as the block ending it arrives.
//
// Until the server's first fragment arrives, blocks of silence keep time from the start: an
// output that renders ahead in long steps (PulseAudio's null sink, for one) sends nothing to a
// new recording until its next step, up to two seconds later, and nothing was recorded of that
// time anyway. From the first fragment on, only what the server sends is delivered.
class PulseSoundCapture final : public SoundCapture {
public:
    PulseSoundCapture() = default;
    ~PulseSoundCapture() override;

    std::optional<std::string> start(std::function<void(AudioBuffer)> onAudio,
                                     std::function<void(std::string)> onError) override;
    void stop() override;

    static constexpr int kSampleRate = 48000;
    static constexpr int kChannels = 2;
    static constexpr int kBlockFrames = 512;

private:
    struct Stream;
    static void run(const std::shared_ptr<Stream>& stream, const std::function<void(AudioBuffer)>& onAudio,
                    const std::function<void(std::string)>& onError);

    std::shared_ptr<Stream> stream_;
    std::thread thread_;
};

}  // namespace brivel
