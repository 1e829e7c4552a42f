#pragma once

#include "base/Json.hpp"
#include "net/Wire.hpp"

// JSON forms of the wire values, on the strict layer: enumerations as their raw values alone,
// records as objects keyed by field name, byte strings as padded Base64, absent optionals left
// out. A raw value outside an enumeration's list is a decoding error.
namespace brivel::json {

template <>
struct Reader<TransportKind> {
    static TransportKind read(const Json& value);
};
template <>
struct Reader<SessionMode> {
    static SessionMode read(const Json& value);
};
template <>
struct Reader<PointerButton> {
    static PointerButton read(const Json& value);
};
template <>
struct Reader<ScrollPhase> {
    static ScrollPhase read(const Json& value);
};
template <>
struct Reader<VideoConfig::Codec> {
    static VideoConfig::Codec read(const Json& value);
};
template <>
struct Reader<DisplayInfo> {
    static DisplayInfo read(const Json& value);
};
template <>
struct Reader<VideoConfig> {
    static VideoConfig read(const Json& value);
};
template <>
struct Reader<CursorImage> {
    static CursorImage read(const Json& value);
};
template <>
struct Reader<AudioConfig> {
    static AudioConfig read(const Json& value);
};
template <>
struct Reader<Clip> {
    static Clip read(const Json& value);
};
template <>
struct Reader<NormRect> {
    static NormRect read(const Json& value);
};

Json write(TransportKind value);
Json write(SessionMode value);
Json write(PointerButton value);
Json write(ScrollPhase value);
Json write(VideoConfig::Codec value);
Json write(const DisplayInfo& value);
Json write(const VideoConfig& value);
Json write(const CursorImage& value);
Json write(const AudioConfig& value);
Json write(const Clip& value);
Json write(const NormRect& value);

}  // namespace brivel::json
