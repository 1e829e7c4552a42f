#pragma once

#include <vector>

namespace brivel {

// Captured sound: interleaved 32-bit float samples. Capture delivers 48 kHz stereo; the audio
// encoder converts anything else it is handed.
struct AudioBuffer {
    std::vector<float> samples;  // frames * channels values
    int sampleRate = 48000;
    int channels = 2;
    double time = 0;  // capture time of the first frame, CLOCK_MONOTONIC seconds

    size_t frames() const { return channels > 0 ? samples.size() / size_t(channels) : 0; }
};

}  // namespace brivel
