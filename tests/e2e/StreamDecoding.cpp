/*
 * Turns a ViewerLog back into what a viewer would show and play, and checks a tone in the result.
 * Both decoders find the latest configuration message of their kind and decode only the packets
 * after it. Video is skipped until the first key frame, then rewritten from length-prefixed units
 * into a decodable unit with the parameter sets. Audio keeps only the first decoded channel.
 * toneMissing() slides 0.1 s windows over that channel, judging each window by its RMS and its
 * count of sign changes.
 */
#include "StreamDecoding.hpp"

#include <cmath>
#include <cstdlib>
#include <optional>
#include <tuple>

namespace brivel::e2e {

namespace {

// The index just after the latest control message of that kind; nothing when there is none.
template <class Kind>
std::optional<std::size_t> after(const ViewerLog& log) {
    // Overwritten on every match, so the latest message wins. Storing i + 1 means a message at
    // index 0 yields 1, and the message itself sits at *start - 1.
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < log.packets.size(); ++i)
        if (const auto* message = std::get_if<ControlMessage>(&log.packets[i]); message && message->is<Kind>())
            found = i + 1;
    return found;
}

}  // namespace

std::variant<std::vector<media::Picture>, std::string> decodeVideo(const ViewerLog& log) {
    const auto start = after<ControlMessage::Video>(log);
    if (!start) return std::string("no video configuration");
    // The message at *start - 1 is known to hold this kind, so the get and the as() cannot fail
    // here.
    const VideoConfig config = std::get<ControlMessage>(log.packets[*start - 1]).as<ControlMessage::Video>()->config;
    media::VideoDecoder decoder(config.codec == VideoConfig::Codec::hevc ? "hevc" : "h264");
    std::vector<media::Picture> pictures;
    bool keyed = false;
    for (std::size_t i = *start; i < log.packets.size(); ++i) {
        const auto* frame = std::get_if<VideoFrame>(&log.packets[i]);
        // keyed latches true at the first key frame. Frames before it are skipped, as are packets
        // that are not video.
        if (!frame || !(keyed = keyed || frame->keyframe)) continue;
        const auto unit = media::annexB(config.parameterSets, frame->data);
        // One frame that cannot be converted fails the whole decode, rather than being skipped.
        if (!unit) return "frame " + std::to_string(i) + " is not length-prefixed NAL units";
        for (auto& picture : decoder.decode(*unit)) pictures.push_back(std::move(picture));
    }
    // flush() drains pictures the decoder still holds back after the last input.
    for (auto& picture : decoder.flush()) pictures.push_back(std::move(picture));
    // The message tells a stream that never reached a key frame apart from one that reached it but
    // produced no pictures.
    if (pictures.empty()) return std::string(keyed ? "the frames decoded to nothing" : "no key frame yet");
    return pictures;
}

std::variant<Sound, std::string> decodeSound(const ViewerLog& log) {
    const auto start = after<ControlMessage::AudioConfig>(log);
    if (!start) return std::string("no audio configuration");
    const AudioConfig config =
        std::get<ControlMessage>(log.packets[*start - 1]).as<ControlMessage::AudioConfig>()->config;
    if (!config.cookie) return std::string("the audio configuration has no cookie");
    const auto specific = media::audioSpecificConfigFromEsDescriptor(*config.cookie);
    if (!specific) return std::string("the cookie holds no AudioSpecificConfig");
    media::AacDecoder decoder(*specific);
    if (!decoder.ok()) return std::string("the AAC decoder refuses the configuration");
    Sound sound;
    for (std::size_t i = *start; i < log.packets.size(); ++i) {
        const auto* packet = std::get_if<AudioPacket>(&log.packets[i]);
        if (!packet) continue;
        auto channels = decoder.decode(packet->data);
        if (channels.empty()) return "audio packet " + std::to_string(i) + " does not decode";
        // Only channel 0 is kept; any other channels are dropped.
        sound.left.insert(sound.left.end(), channels[0].begin(), channels[0].end());
    }
    // The decoder knows its rate once it has decoded something.
    sound.rate = sound.left.empty() ? int(config.sampleRate) : decoder.sampleRate();
    return sound;
}

std::optional<std::string> toneMissing(const Sound& sound, double hertz, double rms) {
    if (sound.rate <= 0) return std::string("no sample rate");
    // At 48000 Hz a window is 4800 samples.
    const std::size_t window = std::size_t(sound.rate / 10);
    // A sine changes sign twice per period, so 0.1 s of a 440 Hz tone expects 88 changes.
    const int crossings = int(std::lround(2 * hertz / 10));
    double loudest = 0;
    int loudestCrossings = 0;
    // Each step moves by an eighth of a window (600 samples at 48 kHz), so neighbouring windows
    // overlap. A sound shorter than one window runs no window and reports a loudest RMS of 0.
    for (std::size_t from = 0; from + window <= sound.left.size(); from += window / 8) {
        double energy = 0;
        int changes = 0;
        for (std::size_t i = from; i < from + window; ++i) {
            energy += double(sound.left[i]) * sound.left[i];
            // Only changes between two samples inside the window are counted.
            if (i > from && (sound.left[i - 1] < 0) != (sound.left[i] < 0)) ++changes;
        }
        const double level = std::sqrt(energy / double(window));
        // A window passes when its RMS is within 0.05 of the target and its sign changes are
        // within 4 of the expected count.
        if (std::abs(level - rms) < 0.05 && std::abs(changes - crossings) <= 4) return std::nullopt;
        // Remembers the loudest window and its sign changes for the failure message.
        if (level > loudest) std::tie(loudest, loudestCrossings) = std::tuple(level, changes);
    }
    return "no 0.1 s of " + std::to_string(sound.left.size()) + " samples holds the tone; the loudest has RMS " +
           std::to_string(loudest) + " and " + std::to_string(loudestCrossings) + " sign changes";
}

}  // namespace brivel::e2e
