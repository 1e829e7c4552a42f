#pragma once

#include <memory>
#include <string>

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

// H.264 from libx264; HEVC from VAAPI when a render device takes it, else from x265 when
// software HEVC is allowed.
std::shared_ptr<VideoCompression> makeFfmpegVideoCompression(FfmpegVideoOptions options = FfmpegVideoOptions::fromBuild());

}  // namespace brivel
