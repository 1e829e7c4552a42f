/*
 * Turns a ControlMessage into JSON and back. Encoding visits the variant, calls the fields
 * overload for the held kind and puts the result under kindName(). Decoding finds the one key that
 * names a kind, takes its position in kKindNames and calls the decoder at that position in
 * kDecoders, which the readFields specialisations fill. kKindNames, the order of
 * ControlMessage::Value and the decoder table share one index, so reordering one alone mis-names
 * or mis-decodes kinds. Errors from the JSON helpers leave as EncodingError or DecodingError.
 */
#include "net/ControlMessage.hpp"

#include <array>

#include "net/WireJson.hpp"

namespace brivel {

namespace {

using json::Json;
using CM = ControlMessage;

// Wire names, in the order of ControlMessage::Value.
constexpr std::array<std::string_view, CM::kKindCount> kKindNames{
    "clipboard",     "confirm",         "rekey",    "rekeyAck",  "start",         "setMode",
    "selectDisplay", "pointerMove",     "pointerButton", "scroll", "key",         "keyStroke",
    "text",          "requestKeyframe", "setAudio", "pasteClip", "extendDisplay", "ping",
    "stop",          "hostInfo",        "video",    "cursor",    "cursorPosition", "pong",
    "controlState",  "audioConfig",     "notice",   "textFocus", "ended"};

// The key of the single unlabelled value in kinds such as Clipboard, SetMode and Text.
constexpr const char* kUnlabelled = "_0";
// Thrown both when no key names a kind and when more than one does.
constexpr const char* kWrongKeyCount = "Invalid number of keys found, expected one.";

// A linear search over the names; the position found is also the variant index. An unknown name
// gives nullopt, so decode skips that key.
std::optional<std::size_t> kindIndex(std::string_view name) {
    for (std::size_t i = 0; i < kKindNames.size(); ++i)
        if (kKindNames[i] == name) return i;
    return std::nullopt;
}

// ---- Encoding: the object under the kind's key.

Json fields(const CM::Clipboard& m) { return Json{{kUnlabelled, json::write(m.clip)}}; }
Json fields(const CM::Confirm& m) { return Json{{"name", m.name}}; }
Json fields(const CM::Rekey& m) { return Json{{"pairID", m.pairID}, {"psk", json::write(m.psk)}}; }
// A kind without values encodes as an empty object, e.g. {"rekeyAck":{}}; decoding still requires
// an object there.
Json fields(const CM::RekeyAck&) { return Json::object(); }
Json fields(const CM::Start& m) {
    // The optional displayID goes through putOptional after the required fields; decoding reads it
    // with optional<std::uint32_t>.
    Json object{{"mode", json::write(m.mode)}, {"transport", json::write(m.transport)}, {"audio", m.audio}};
    json::putOptional(object, "displayID", m.displayID);
    return object;
}
Json fields(const CM::SetMode& m) { return Json{{kUnlabelled, json::write(m.mode)}}; }
Json fields(const CM::SelectDisplay& m) { return Json{{kUnlabelled, m.displayID}}; }
// Doubles pass through json::number; a JsonError it raises becomes EncodingError in encode().
Json fields(const CM::PointerMove& m) { return Json{{"x", json::number(m.x)}, {"y", json::number(m.y)}}; }
Json fields(const CM::PointerButton& m) {
    return Json{{"button", json::write(m.button)}, {"down", m.down}, {"x", json::number(m.x)}, {"y", json::number(m.y)}};
}
Json fields(const CM::Scroll& m) {
    return Json{{"dx", json::number(m.dx)}, {"dy", json::number(m.dy)}, {"phase", json::write(m.phase)}};
}
Json fields(const CM::Key& m) { return Json{{"code", m.code}, {"down", m.down}, {"flags", m.flags}}; }
Json fields(const CM::KeyStroke& m) { return Json{{"code", m.code}, {"flags", m.flags}}; }
Json fields(const CM::Text& m) { return Json{{kUnlabelled, m.text}}; }
Json fields(const CM::RequestKeyframe&) { return Json::object(); }
Json fields(const CM::SetAudio& m) { return Json{{kUnlabelled, m.on}}; }
Json fields(const CM::PasteClip& m) { return Json{{kUnlabelled, json::write(m.clip)}}; }
Json fields(const CM::ExtendDisplay& m) {
    return Json{{"width", m.width}, {"height", m.height}, {"scale", m.scale}, {"ppi", json::number(m.ppi)}};
}
Json fields(const CM::Ping& m) { return Json{{"t", json::number(m.t)}}; }
Json fields(const CM::Stop&) { return Json::object(); }
Json fields(const CM::HostInfo& m) {
    return Json{{"name", m.name}, {"displays", json::write(m.displays)}, {"activeDisplay", m.activeDisplay}};
}
Json fields(const CM::Video& m) { return Json{{kUnlabelled, json::write(m.config)}}; }
Json fields(const CM::Cursor& m) {
    Json object = Json::object();
    // The optional image is the only member, written through putOptional; decoding reads it with
    // optional<CursorImage>.
    json::putOptional(object, kUnlabelled, m.image);
    return object;
}
Json fields(const CM::CursorPosition& m) { return Json{{"x", json::number(m.x)}, {"y", json::number(m.y)}}; }
Json fields(const CM::Pong& m) { return Json{{"t", json::number(m.t)}}; }
Json fields(const CM::ControlState& m) { return Json{{"mode", json::write(m.mode)}}; }
Json fields(const CM::AudioConfig& m) { return Json{{kUnlabelled, json::write(m.config)}}; }
Json fields(const CM::Notice& m) { return Json{{kUnlabelled, m.text}}; }
Json fields(const CM::TextFocus& m) {
    Json object{{"active", m.active}, {"tapped", m.tapped}};
    json::putOptional(object, "field", m.field);
    return object;
}
Json fields(const CM::Ended& m) { return Json{{"reason", m.reason}}; }

// ---- Decoding: the kind's fields from the object under its key (already checked to be one).

template <class Kind>
Kind readFields(const Json& o);

using json::optional;
using json::required;

// Each specialisation builds its kind by aggregate initialisation, so the reads must follow the
// struct's member order, not the order in which fields() writes the keys.
template <>
CM::Clipboard readFields(const Json& o) { return {required<Clip>(o, kUnlabelled)}; }
template <>
CM::Confirm readFields(const Json& o) { return {required<std::string>(o, "name")}; }
template <>
CM::Rekey readFields(const Json& o) { return {required<std::string>(o, "pairID"), required<Bytes>(o, "psk")}; }
template <>
CM::RekeyAck readFields(const Json&) { return {}; }
template <>
CM::Start readFields(const Json& o) {
    // Struct order is mode, displayID, transport, audio, which differs from the key order in
    // fields(const CM::Start&).
    return {required<SessionMode>(o, "mode"), optional<std::uint32_t>(o, "displayID"),
            required<TransportKind>(o, "transport"), required<bool>(o, "audio")};
}
template <>
CM::SetMode readFields(const Json& o) { return {required<SessionMode>(o, kUnlabelled)}; }
template <>
CM::SelectDisplay readFields(const Json& o) { return {required<std::uint32_t>(o, kUnlabelled)}; }
template <>
CM::PointerMove readFields(const Json& o) { return {required<double>(o, "x"), required<double>(o, "y")}; }
template <>
CM::PointerButton readFields(const Json& o) {
    return {required<PointerButton>(o, "button"), required<bool>(o, "down"), required<double>(o, "x"),
            required<double>(o, "y")};
}
template <>
CM::Scroll readFields(const Json& o) {
    return {required<double>(o, "dx"), required<double>(o, "dy"), required<ScrollPhase>(o, "phase")};
}
template <>
CM::Key readFields(const Json& o) {
    return {required<std::uint16_t>(o, "code"), required<bool>(o, "down"), required<std::uint64_t>(o, "flags")};
}
template <>
CM::KeyStroke readFields(const Json& o) {
    return {required<std::uint16_t>(o, "code"), required<std::uint64_t>(o, "flags")};
}
template <>
CM::Text readFields(const Json& o) { return {required<std::string>(o, kUnlabelled)}; }
template <>
CM::RequestKeyframe readFields(const Json&) { return {}; }
template <>
CM::SetAudio readFields(const Json& o) { return {required<bool>(o, kUnlabelled)}; }
template <>
CM::PasteClip readFields(const Json& o) { return {required<Clip>(o, kUnlabelled)}; }
template <>
CM::ExtendDisplay readFields(const Json& o) {
    return {required<std::int64_t>(o, "width"), required<std::int64_t>(o, "height"),
            required<std::int64_t>(o, "scale"), required<double>(o, "ppi")};
}
template <>
CM::Ping readFields(const Json& o) { return {required<double>(o, "t")}; }
template <>
CM::Stop readFields(const Json&) { return {}; }
template <>
CM::HostInfo readFields(const Json& o) {
    return {required<std::string>(o, "name"), required<std::vector<DisplayInfo>>(o, "displays"),
            required<std::uint32_t>(o, "activeDisplay")};
}
template <>
CM::Video readFields(const Json& o) { return {required<VideoConfig>(o, kUnlabelled)}; }
template <>
CM::Cursor readFields(const Json& o) { return {optional<CursorImage>(o, kUnlabelled)}; }
template <>
CM::CursorPosition readFields(const Json& o) { return {required<double>(o, "x"), required<double>(o, "y")}; }
template <>
CM::Pong readFields(const Json& o) { return {required<double>(o, "t")}; }
template <>
CM::ControlState readFields(const Json& o) { return {required<SessionMode>(o, "mode")}; }
template <>
CM::AudioConfig readFields(const Json& o) { return {required<AudioConfig>(o, kUnlabelled)}; }
template <>
CM::Notice readFields(const Json& o) { return {required<std::string>(o, kUnlabelled)}; }
template <>
CM::TextFocus readFields(const Json& o) {
    // field sits between active and tapped because that is the member order of TextFocus.
    return {required<bool>(o, "active"), optional<NormRect>(o, "field"), required<bool>(o, "tapped")};
}
template <>
CM::Ended readFields(const Json& o) { return {required<std::string>(o, "reason")}; }

using Decoder = ControlMessage (*)(const Json&);

template <std::size_t... I>
constexpr std::array<Decoder, sizeof...(I)> makeDecoders(std::index_sequence<I...>) {
    return {[](const Json& o) -> ControlMessage {
        return readFields<std::variant_alternative_t<I, CM::Value>>(o);
    }...};
}

// kKindCount entries, indexed exactly like Value and kKindNames.
constexpr auto kDecoders = makeDecoders(std::make_index_sequence<CM::kKindCount>{});

}  // namespace

// The held alternative's index picks its wire name, which holds only while kKindNames follows the
// order of Value.
std::string_view ControlMessage::kindName() const { return kKindNames[value_.index()]; }

// Builds an object with a single member, e.g. Stop becomes {"stop":{}}.
std::string ControlMessage::encode() const {
    try {
        Json object = Json::object();
        object[kindName()] = std::visit([](const auto& kind) { return fields(kind); }, value_);
        return json::dump(object);
    } catch (const json::JsonError& error) {
        throw EncodingError(error.what());
    }
}

// The kind byte, then the text, in a buffer reserved once: a 10-byte text gives 11 bytes.
Bytes ControlMessage::encoded() const {
    const std::string text = encode();
    Bytes out;
    out.reserve(1 + text.size());
    out.push_back(std::uint8_t(PlaintextKind::control));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

ControlMessage ControlMessage::decode(std::string_view text) {
    Json root;
    try {
        // A parse failure becomes DecodingError with the parser's message appended.
        root = json::parse(text);
    } catch (const json::JsonError& error) {
        throw DecodingError(std::string("The given data was not valid JSON: ") + error.what());
    }
    if (!root.is_object()) throw DecodingError("Expected a JSON object for ControlMessage.");

    // Keys that name no kind are ignored; exactly one must name a kind.
    const Json* body = nullptr;
    std::size_t index = 0;
    std::size_t kindKeys = 0;
    // The loop runs to the end rather than stopping at the first match, so two kind keys are
    // counted and rejected. Unknown keys are skipped, so {"ping":{"t":1},"extra":0} decodes as
    // Ping.
    for (auto it = root.begin(); it != root.end(); ++it) {
        if (auto found = kindIndex(it.key())) {
            ++kindKeys;
            index = *found;
            body = &it.value();
        }
    }
    // Also rejects zero kind keys, which guarantees body is non-null below.
    if (kindKeys != 1) throw DecodingError(kWrongKeyCount);
    // Checked here so every readFields may assume an object.
    if (!body->is_object())
        throw DecodingError("Expected a JSON object for \"" + std::string(kKindNames[index]) + "\".");

    try {
        // Dispatches on the index found; the decoder returns the finished message.
        return kDecoders[index](*body);
    } catch (const json::JsonError& error) {
        throw DecodingError("Invalid \"" + std::string(kKindNames[index]) + "\": " + error.what());
    } catch (const Json::exception& error) {
        throw DecodingError("Invalid \"" + std::string(kKindNames[index]) + "\": " + error.what());
    }
}

}  // namespace brivel
