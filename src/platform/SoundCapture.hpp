#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/AudioBuffer.hpp"

namespace brivel {

// What the computer plays (the default output's monitor), as 48 kHz stereo float samples in
// short blocks. Callbacks run on the capture's own thread; after stop() returns none runs.
class SoundCapture {
public:
    virtual ~SoundCapture() = default;

    // Starts recording; returns an error text when the sound server cannot be reached.
    virtual std::optional<std::string> start(std::function<void(AudioBuffer)> onAudio,
                                             std::function<void(std::string)> onError) = 0;
    virtual void stop() = 0;
};

using SoundCapturePtr = std::shared_ptr<SoundCapture>;
using SoundCaptureFactory = std::function<SoundCapturePtr()>;

}  // namespace brivel
