#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Bytes.hpp"
#include "net/TransportKind.hpp"

// The vocabulary shared by host and viewer: small values carried inside control messages, and
// the binary payloads (video frames, audio packets) of a sealed record. JSON forms live in
// net/WireJson.hpp so that this header stays light.
namespace brivel {

enum class SessionMode { view, control };

constexpr std::string_view rawValue(SessionMode mode) {
    switch (mode) {
        case SessionMode::view: return "view";
        case SessionMode::control: return "control";
    }
    return "";
}
std::optional<SessionMode> sessionModeFromRaw(std::string_view raw);

enum class PointerButton { left = 0, right = 1, middle = 2 };

constexpr int rawValue(PointerButton button) { return int(button); }
std::optional<PointerButton> pointerButtonFromRaw(std::int64_t raw);

enum class ScrollPhase { began = 0, changed = 1, ended = 2, momentum = 3, momentumEnded = 4 };

constexpr int rawValue(ScrollPhase phase) { return int(phase); }
std::optional<ScrollPhase> scrollPhaseFromRaw(std::int64_t raw);

// One display that the host can capture.
struct DisplayInfo {
    std::uint32_t id = 0;
    std::string name;
    double width = 0;
    double height = 0;

    bool operator==(const DisplayInfo&) const = default;
};

// What the viewer needs before it can decode video frames.
struct VideoConfig {
    enum class Codec { h264, hevc };

    Codec codec = Codec::h264;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::vector<Bytes> parameterSets;  // in the order the encoder reports them

    bool operator==(const VideoConfig&) const = default;
};

constexpr std::string_view rawValue(VideoConfig::Codec codec) {
    switch (codec) {
        case VideoConfig::Codec::h264: return "h264";
        case VideoConfig::Codec::hevc: return "hevc";
    }
    return "";
}
std::optional<VideoConfig::Codec> codecFromRaw(std::string_view raw);

// The current pointer image; the PNG may hold more pixels than the size has points.
struct CursorImage {
    Bytes png;
    double hotX = 0;
    double hotY = 0;
    double width = 0;
    double height = 0;

    bool operator==(const CursorImage&) const = default;
};

// What the viewer needs before it can decode audio packets.
struct AudioConfig {
    double sampleRate = 0;
    std::int64_t channels = 0;
    std::optional<Bytes> cookie;

    bool operator==(const AudioConfig&) const = default;
};

// One clipboard content: text, a PNG image, both or neither.
struct Clip {
    std::optional<std::string> text;
    std::optional<Bytes> png;

    bool operator==(const Clip&) const = default;
    // Stable within the process; tells the clipboard sync its own echo from a new copy. Absent
    // and empty values hash differently.
    std::size_t hash() const noexcept;
};

// A rectangle as fractions of the captured display: origin top-left, y downward. Values leave
// 0..1 when the rectangle reaches past the display.
struct NormRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    bool operator==(const NormRect&) const = default;
};

// First byte of every sealed record's plaintext.
enum class PlaintextKind : std::uint8_t { control = 0x01, video = 0x02, audio = 0x03 };

// One encoded video frame; its plaintext is kind, flags, big-endian pts, data.
struct VideoFrame {
    static constexpr std::size_t kHeaderSize = 10;

    bool keyframe = false;
    std::uint64_t pts = 0;  // microseconds
    Bytes data;

    bool operator==(const VideoFrame&) const = default;

    // The whole plaintext, kind byte included, built in one allocation.
    Bytes encoded() const;
    // Reads the whole plaintext without looking at the kind byte (the caller dispatched on it).
    // Nothing when it is shorter than the header.
    static std::optional<VideoFrame> decoding(ByteView plaintext);
};

// One encoded audio packet; its plaintext is kind, big-endian pts, data.
struct AudioPacket {
    static constexpr std::size_t kHeaderSize = 9;

    std::uint64_t pts = 0;  // microseconds
    Bytes data;

    bool operator==(const AudioPacket&) const = default;

    Bytes encoded() const;
    static std::optional<AudioPacket> decoding(ByteView plaintext);
};

}  // namespace brivel

template <>
struct std::hash<brivel::DisplayInfo> {
    std::size_t operator()(const brivel::DisplayInfo& display) const noexcept;
};

template <>
struct std::hash<brivel::Clip> {
    std::size_t operator()(const brivel::Clip& clip) const noexcept { return clip.hash(); }
};
