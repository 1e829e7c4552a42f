#pragma once

#include <memory>
#include <thread>

#include "platform/SoundCapture.hpp"

namespace brivel {

// Records the default output's monitor source of the PulseAudio server (PipeWire's pulse server
// too) as 48 kHz stereo float32, in blocks of 10 ms, on a thread of its own.
class PulseSoundCapture final : public SoundCapture {
public:
    PulseSoundCapture() = default;
    ~PulseSoundCapture() override;

    std::optional<std::string> start(std::function<void(AudioBuffer)> onAudio,
                                     std::function<void(std::string)> onError) override;
    void stop() override;

    static constexpr int kSampleRate = 48000;
    static constexpr int kChannels = 2;
    static constexpr int kBlockFrames = 480;

private:
    struct Stream;
    static void run(const std::shared_ptr<Stream>& stream, const std::function<void(AudioBuffer)>& onAudio,
                    const std::function<void(std::string)>& onError);

    std::shared_ptr<Stream> stream_;
    std::thread thread_;
};

}  // namespace brivel
