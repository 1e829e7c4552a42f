#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "LiveViewer.hpp"
#include "support/encoders/MediaDecoding.hpp"

namespace brivel::e2e {

// What a viewer would show: the frames after the latest `video` configuration it received,
// from the first key frame on, decoded by FFmpeg. A stream that does not decode says why.
std::variant<std::vector<media::Picture>, std::string> decodeVideo(const ViewerLog& log);

// What a viewer would play: the AAC packets after the latest `audioConfig`, decoded.
struct Sound {
    int rate = 0;
    std::vector<float> left;
};
std::variant<Sound, std::string> decodeSound(const ViewerLog& log);

// Nothing when some 0.1 s of the sound is the tone at about its level (two sign changes a
// period), else what came closest. Looking anywhere tolerates the gaps a starved player leaves
// on a busy machine.
std::optional<std::string> toneMissing(const Sound& sound, double hertz, double rms);

}  // namespace brivel::e2e
