#pragma once

#include <memory>

#include "platform/AudioCompression.hpp"

namespace brivel {

// AAC-LC from FFmpeg's native encoder, fed through libswresample and an audio FIFO so any PCM
// input becomes whole 1024-frame packets at the output rate.
std::shared_ptr<AudioCompression> makeFfmpegAudioCompression();

}  // namespace brivel
