#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/Wire.hpp"

namespace brivel::tools {

// Writes what a host streams into one MKV or MP4 file (the container follows the file name),
// without re-encoding: the video frames' NAL units and the parameter sets of the `video` config
// become the video track, the AAC packets and the AudioSpecificConfig inside the cookie the audio
// track. Timestamps are the host's, counted from the first video frame.
//
// A container needs all its tracks before the first packet, while the audio config may come a
// moment after the first video frame: when audio is expected, packets wait (up to kHeaderWait of
// video) for it. Not thread-safe: feed it from one queue.
class SessionRecorder {
public:
    static constexpr double kHeaderWait = 3.0;  // seconds of video held back for the audio config

    struct Totals {
        std::int64_t videoFrames = 0;
        std::int64_t keyframes = 0;
        std::int64_t audioPackets = 0;
        std::int64_t dropped = 0;  // before the first key frame, out of order, or without a track
    };

    // Nothing is opened until the first key frame with a config.
    SessionRecorder(std::string path, bool expectAudio);
    ~SessionRecorder();
    SessionRecorder(const SessionRecorder&) = delete;
    SessionRecorder& operator=(const SessionRecorder&) = delete;

    void setVideoConfig(const VideoConfig& config);
    void setAudioConfig(const AudioConfig& config);
    void addVideo(const VideoFrame& frame);
    void addAudio(const AudioPacket& packet);

    // Writes the trailer and closes the file; true when a playable file was written. Also run by
    // the destructor.
    bool finish();

    const std::string& path() const { return path_; }
    const Totals& totals() const { return totals_; }
    // Why the file could not be written, once it failed.
    const std::optional<std::string>& failure() const { return failure_; }

private:
    struct Muxer;

    void openWhenReady(bool force);
    void fail(std::string reason);

    std::string path_;
    bool expectAudio_;
    std::unique_ptr<Muxer> muxer_;
    Totals totals_;
    std::optional<std::string> failure_;
    bool finished_ = false;
};

}  // namespace brivel::tools
