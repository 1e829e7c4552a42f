/*
 * Maps raw values back to the wire enumerations, hashes Clip and DisplayInfo, and builds and
 * parses the byte layouts of video frames and audio packets. Each FromRaw function searches a
 * fixed list of the enumeration's cases for the one whose rawValue matches, and returns nothing
 * when none does. encoded() writes the kind byte, the header fields and the data into one buffer.
 * decoding() reads the same layout back and skips the kind byte.
 */
#include "net/Wire.hpp"

#include <array>

namespace brivel {

namespace {

// The boost::hash_combine mixing step, widened to 64 bits.
void combine(std::size_t& seed, std::size_t value) {
    // The result depends on seed's earlier value, so the same values combined in a different order
    // generally give a different hash.
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 12) + (seed >> 4);
}

std::size_t hashOf(ByteView bytes) {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// This is a linear search over the given list: a raw value that matches no entry, such as 7 for
// PointerButton, gives nullopt. A case left out of the list can never be decoded.
template <class Enum, std::size_t N>
std::optional<Enum> fromIntegerRaw(const std::array<Enum, N>& all, std::int64_t raw) {
    for (auto value : all)
        if (rawValue(value) == raw) return value;
    return std::nullopt;
}

// The string comparison is exact and case-sensitive, so "View" does not match "view".
template <class Enum, std::size_t N>
std::optional<Enum> fromStringRaw(const std::array<Enum, N>& all, std::string_view raw) {
    for (auto value : all)
        if (rawValue(value) == raw) return value;
    return std::nullopt;
}

}  // namespace

std::optional<SessionMode> sessionModeFromRaw(std::string_view raw) {
    return fromStringRaw(std::array{SessionMode::view, SessionMode::control}, raw);
}

std::optional<PointerButton> pointerButtonFromRaw(std::int64_t raw) {
    return fromIntegerRaw(std::array{PointerButton::left, PointerButton::right, PointerButton::middle}, raw);
}

std::optional<ScrollPhase> scrollPhaseFromRaw(std::int64_t raw) {
    return fromIntegerRaw(std::array{ScrollPhase::began, ScrollPhase::changed, ScrollPhase::ended,
                                     ScrollPhase::momentum, ScrollPhase::momentumEnded},
                          raw);
}

std::optional<VideoConfig::Codec> codecFromRaw(std::string_view raw) {
    return fromStringRaw(std::array{VideoConfig::Codec::h264, VideoConfig::Codec::hevc}, raw);
}

std::size_t Clip::hash() const noexcept {
    std::size_t seed = 0;
    // The presence flag goes in before the content, so an absent text mixes in only false, while
    // an empty text mixes in true and then the hash of "".
    combine(seed, text.has_value());
    if (text) combine(seed, std::hash<std::string_view>{}(*text));
    combine(seed, png.has_value());
    if (png) combine(seed, hashOf(*png));
    return seed;
}

Bytes VideoFrame::encoded() const {
    Bytes out;
    out.reserve(kHeaderSize + data.size());
    out.push_back(std::uint8_t(PlaintextKind::video));
    // Only bit 0 carries meaning, and decoding tests only that bit.
    out.push_back(keyframe ? 0x01 : 0x00);
    appendBE64(out, pts);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::optional<VideoFrame> VideoFrame::decoding(ByteView plaintext) {
    // The header is kind (1) + flags (1) + pts (8) = 10 bytes, so a 10-byte plaintext decodes to a
    // frame with empty data.
    if (plaintext.size() < kHeaderSize) return std::nullopt;
    VideoFrame frame;
    frame.keyframe = (plaintext[1] & 0x01) != 0;
    frame.pts = readBE64(plaintext.data() + 2);
    frame.data.assign(plaintext.begin() + kHeaderSize, plaintext.end());
    return frame;
}

Bytes AudioPacket::encoded() const {
    Bytes out;
    out.reserve(kHeaderSize + data.size());
    out.push_back(std::uint8_t(PlaintextKind::audio));
    appendBE64(out, pts);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::optional<AudioPacket> AudioPacket::decoding(ByteView plaintext) {
    if (plaintext.size() < kHeaderSize) return std::nullopt;
    AudioPacket packet;
    // The audio header has no flags byte: kind (1) + pts (8) = 9, so pts starts at offset 1 rather
    // than 2.
    packet.pts = readBE64(plaintext.data() + 1);
    packet.data.assign(plaintext.begin() + kHeaderSize, plaintext.end());
    return packet;
}

}  // namespace brivel

// The seed starts from the id's hash, and then name, width and height are mixed in, the same
// fields that operator== compares.
std::size_t std::hash<brivel::DisplayInfo>::operator()(const brivel::DisplayInfo& display) const noexcept {
    std::size_t seed = std::hash<std::uint32_t>{}(display.id);
    brivel::combine(seed, std::hash<std::string>{}(display.name));
    brivel::combine(seed, std::hash<double>{}(display.width));
    brivel::combine(seed, std::hash<double>{}(display.height));
    return seed;
}
