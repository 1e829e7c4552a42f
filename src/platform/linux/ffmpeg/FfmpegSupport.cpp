/*
 * Lowers FFmpeg's process-wide log level to errors, once however many backends call this.
 */
#include "platform/linux/ffmpeg/FfmpegSupport.hpp"

#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace brivel::ffmpeg {

void quietLibraryLog() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

}  // namespace brivel::ffmpeg
