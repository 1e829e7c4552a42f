#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/VideoCompression.hpp"

namespace brivel {

struct FfmpegVideoOptions {
    // Counts software x265 as a real-time HEVC encoder. It is not one at the sizes the host
    // sends, so only the build option (and tests at small sizes) turn it on.
    bool softwareHevc = false;
    int threads = 4;
    std::string vaapiDevice = "/dev/dri/renderD128";

    // The options this build was configured with (BRIVEL_SOFTWARE_HEVC).
    static FfmpegVideoOptions fromBuild();
};

// The libx264 settings of the host's H.264 stream, as libavcodec options (name, value): x264's
// fastest preset, tuned for no frame delay, with CABAC and the 8x8 transform turned back on and
// no B-frames, so the stream is Constrained High (profile_idc 100 with constraint_set4 and 5).
// The benchmarks hand the same options to the ffmpeg program they compare against.
std::vector<std::pair<std::string, std::string>> x264StreamOptions();

// H.264 from libx264; HEVC (Main) from VAAPI when a render device takes it, else from x265 when
// software HEVC is allowed.
std::shared_ptr<VideoCompression> makeFfmpegVideoCompression(FfmpegVideoOptions options = FfmpegVideoOptions::fromBuild());

}  // namespace brivel
