#pragma once

#include <type_traits>

#include "base/Json.hpp"
#include "net/Wire.hpp"

// JSON forms of the wire values, on the strict layer: enumerations as their raw values alone,
// records as objects keyed by field name, byte strings as padded Base64, absent optionals left
// out. A raw value outside an enumeration's list is a decoding error.
namespace brivel::json {

template <> struct Reader<TransportKind> { static TransportKind read(const Json& value); };
template <> struct Reader<SessionMode> { static SessionMode read(const Json& value); };
template <> struct Reader<PointerButton> { static PointerButton read(const Json& value); };
template <> struct Reader<ScrollPhase> { static ScrollPhase read(const Json& value); };
template <> struct Reader<VideoConfig::Codec> { static VideoConfig::Codec read(const Json& value); };

template <> struct Reader<DisplayInfo> { static DisplayInfo read(const Json& value); };
template <> struct Reader<VideoConfig> { static VideoConfig read(const Json& value); };
template <> struct Reader<CursorImage> { static CursorImage read(const Json& value); };
template <> struct Reader<AudioConfig> { static AudioConfig read(const Json& value); };
template <> struct Reader<Clip> { static Clip read(const Json& value); };
template <> struct Reader<NormRect> { static NormRect read(const Json& value); };

template <> struct Writer<DisplayInfo> { static Json write(const DisplayInfo& value); };
template <> struct Writer<VideoConfig> { static Json write(const VideoConfig& value); };
template <> struct Writer<CursorImage> { static Json write(const CursorImage& value); };
template <> struct Writer<AudioConfig> { static Json write(const AudioConfig& value); };
template <> struct Writer<Clip> { static Json write(const Clip& value); };
template <> struct Writer<NormRect> { static Json write(const NormRect& value); };

// An enumeration with a raw value is written as that value alone.
template <class E>
concept RawValued = std::is_enum_v<E> && requires(E value) { rawValue(value); };

template <RawValued E>
struct Writer<E> {
    static Json write(E value) { return Json(rawValue(value)); }
};

}  // namespace brivel::json
