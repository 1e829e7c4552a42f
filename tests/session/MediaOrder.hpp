#pragma once

// The order a viewer needs at the start of every channel a session is introduced to.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "net/SecureChannel.hpp"

namespace brivel::sessiontest {

// The first thing out of order in what one channel delivered, or nothing: video or sound before
// hostInfo and controlState, a picture before its `video` configuration, a `video` configuration
// whose next picture is no key frame, a sound packet before `audioConfig`.
inline std::optional<std::string> outOfOrder(const std::vector<SecureChannel::Packet>& packets) {
    using M = ControlMessage;
    bool info = false, state = false, videoConfigured = false, keyDue = false, audioConfigured = false;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const std::string at = " (packet " + std::to_string(i) + ")";
        std::string media;
        if (const auto* message = std::get_if<ControlMessage>(&packets[i])) {
            if (message->is<M::HostInfo>()) info = true;
            if (message->is<M::ControlState>()) state = true;
            if (message->is<M::Video>()) {
                media = "video";
                videoConfigured = keyDue = true;
            }
            if (message->is<M::AudioConfig>()) {
                media = "audioConfig";
                audioConfigured = true;
            }
        } else if (const auto* frame = std::get_if<VideoFrame>(&packets[i])) {
            media = frame->keyframe ? "a key frame" : "a frame";
            if (!videoConfigured) return media + " before video" + at;
            if (keyDue && !frame->keyframe) return "video followed by a frame that is no key frame" + at;
            keyDue = false;
        } else {
            media = "audio";
            if (!audioConfigured) return "audio before audioConfig" + at;
        }
        if (!media.empty() && !(info && state)) return media + " before hostInfo and controlState" + at;
    }
    return std::nullopt;
}

}  // namespace brivel::sessiontest
