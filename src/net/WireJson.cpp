/*
 * Implements the JSON readers and writers declared for the wire values. An enumeration is first
 * read as a plain string or integer with the generic reader, then mapped through its FromRaw
 * lookup. If no case matches, the read throws JsonError. A record requires an object, reads each
 * field by key, and fills the struct by aggregate initialisation. Its writer emits the same keys
 * and leaves out absent optionals through putOptional, so each writer's output matches what the
 * matching reader expects.
 */
#include "net/WireJson.hpp"

namespace brivel::json {

namespace {

// This turns a failed lookup into an error instead of a default, so a value such as "edit" for
// SessionMode fails the whole read.
template <class Enum>
Enum known(std::optional<Enum> value) {
    if (!value) throw JsonError("unknown raw value");
    return *value;
}

}  // namespace

TransportKind Reader<TransportKind>::read(const Json& value) {
    return known(transportKindFromRaw(Reader<std::string>::read(value)));
}
SessionMode Reader<SessionMode>::read(const Json& value) {
    return known(sessionModeFromRaw(Reader<std::string>::read(value)));
}
PointerButton Reader<PointerButton>::read(const Json& value) {
    // Pointer buttons and scroll phases travel as integers: 1 reads as right, and 3 throws.
    return known(pointerButtonFromRaw(Reader<std::int64_t>::read(value)));
}
ScrollPhase Reader<ScrollPhase>::read(const Json& value) {
    return known(scrollPhaseFromRaw(Reader<std::int64_t>::read(value)));
}
VideoConfig::Codec Reader<VideoConfig::Codec>::read(const Json& value) {
    return known(codecFromRaw(Reader<std::string>::read(value)));
}

DisplayInfo Reader<DisplayInfo>::read(const Json& value) {
    requireObject(value, "DisplayInfo");
    // Aggregate initialisation is positional, so this brace order must follow DisplayInfo's member
    // order. Reordering the struct's members without changing this line would put values into the
    // wrong fields.
    return {required<std::uint32_t>(value, "id"), required<std::string>(value, "name"),
            required<double>(value, "width"), required<double>(value, "height")};
}

VideoConfig Reader<VideoConfig>::read(const Json& value) {
    requireObject(value, "VideoConfig");
    return {required<VideoConfig::Codec>(value, "codec"), required<std::int64_t>(value, "width"),
            required<std::int64_t>(value, "height"), required<std::vector<Bytes>>(value, "parameterSets")};
}

CursorImage Reader<CursorImage>::read(const Json& value) {
    requireObject(value, "CursorImage");
    return {required<Bytes>(value, "png"), required<double>(value, "hotX"), required<double>(value, "hotY"),
            required<double>(value, "width"), required<double>(value, "height")};
}

AudioConfig Reader<AudioConfig>::read(const Json& value) {
    requireObject(value, "AudioConfig");
    // Only cookie may be missing; a missing sampleRate or channels key is handled by required.
    return {required<double>(value, "sampleRate"), required<std::int64_t>(value, "channels"),
            optional<Bytes>(value, "cookie")};
}

Clip Reader<Clip>::read(const Json& value) {
    requireObject(value, "Clip");
    // Both fields are optional, so {} reads as a Clip with neither.
    return {optional<std::string>(value, "text"), optional<Bytes>(value, "png")};
}

NormRect Reader<NormRect>::read(const Json& value) {
    requireObject(value, "NormRect");
    return {required<double>(value, "x"), required<double>(value, "y"), required<double>(value, "width"),
            required<double>(value, "height")};
}

Json Writer<DisplayInfo>::write(const DisplayInfo& value) {
    return Json{{"id", value.id}, {"name", value.name}, {"width", number(value.width)},
                {"height", number(value.height)}};
}

Json Writer<VideoConfig>::write(const VideoConfig& value) {
    // json::write selects the RawValued writer for the codec, so it is written as the string
    // "h264" or "hevc", which Reader<VideoConfig::Codec> reads back.
    return Json{{"codec", json::write(value.codec)}, {"width", value.width}, {"height", value.height},
                {"parameterSets", json::write(value.parameterSets)}};
}

Json Writer<CursorImage>::write(const CursorImage& value) {
    return Json{{"png", json::write(value.png)},     {"hotX", number(value.hotX)},
                {"hotY", number(value.hotY)},        {"width", number(value.width)},
                {"height", number(value.height)}};
}

Json Writer<AudioConfig>::write(const AudioConfig& value) {
    Json object{{"sampleRate", number(value.sampleRate)}, {"channels", value.channels}};
    putOptional(object, "cookie", value.cookie);
    return object;
}

Json Writer<Clip>::write(const Clip& value) {
    // The object is built explicitly so that a Clip with neither field still writes an object,
    // which Reader<Clip>'s requireObject accepts.
    Json object = Json::object();
    putOptional(object, "text", value.text);
    putOptional(object, "png", value.png);
    return object;
}

Json Writer<NormRect>::write(const NormRect& value) {
    return Json{{"x", number(value.x)}, {"y", number(value.y)}, {"width", number(value.width)},
                {"height", number(value.height)}};
}

}  // namespace brivel::json
