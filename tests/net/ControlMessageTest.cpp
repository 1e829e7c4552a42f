/*
 * Tests the JSON wire form of ControlMessage. One table holds a message of each kind with its
 * expected JSON, and it drives the coverage, round-trip and kind-name tests. A second table fixes
 * the decoding rules: exactly one known kind key, unknown members ignored, range checks on integer
 * fields, the allowed enum values and required fields. The last test checks that encoding refuses
 * doubles that are not finite and text that is not UTF-8. Every failure must surface as
 * DecodingError or EncodingError.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "base/Json.hpp"
#include "net/ControlMessage.hpp"

namespace brivel {
namespace {

using CM = ControlMessage;
using json::Json;

// The exact description decode gives when the text does not have exactly one known kind key.
constexpr const char* kWrongKeyCount = "Invalid number of keys found, expected one.";

struct RoundTrip {
    ControlMessage message;
    // Key order in JSON objects is free, so the texts are compared as parsed JSON and not as
    // strings.
    const char* json;  // key order is free, so texts are compared as parsed JSON
};

// A function-local static, built once on first use and shared by the tests below. Kinds with
// optional parts appear twice, with and without them. An absent optional is left out of the JSON,
// as with Start's displayID or Cursor's image. Single unlabelled values sit under "_0", byte
// fields travel as Base64 strings, and the integer fields hold their largest values.
const std::vector<RoundTrip>& roundTrips() {
    static const std::vector<RoundTrip> table{
        {CM::Clipboard{Clip{std::string("hi"), Bytes{0x89, 0x50}}}, R"({"clipboard":{"_0":{"text":"hi","png":"iVA="}}})"},
        {CM::Clipboard{Clip{}}, R"({"clipboard":{"_0":{}}})"},
        {CM::Confirm{"Studio Mac"}, R"({"confirm":{"name":"Studio Mac"}})"},
        {CM::Rekey{"pair-1", Bytes(32, 0xFF)},
         R"({"rekey":{"pairID":"pair-1","psk":"//////////////////////////////////////////8="}})"},
        {CM::RekeyAck{}, R"({"rekeyAck":{}})"},
        {CM::Start{SessionMode::control, 69733382u, TransportKind::usb, true},
         R"({"start":{"mode":"control","displayID":69733382,"transport":"usb","audio":true}})"},
        {CM::Start{SessionMode::view, std::nullopt, TransportKind::relay, false},
         R"({"start":{"mode":"view","transport":"relay","audio":false}})"},
        {CM::SetMode{SessionMode::control}, R"({"setMode":{"_0":"control"}})"},
        {CM::SelectDisplay{4294967295u}, R"({"selectDisplay":{"_0":4294967295}})"},
        {CM::PointerMove{0.25, 0.75}, R"({"pointerMove":{"x":0.25,"y":0.75}})"},
        {CM::PointerButton{PointerButton::right, true, 0.5, 1}, R"({"pointerButton":{"button":1,"down":true,"x":0.5,"y":1}})"},
        {CM::Scroll{-3.5, 12, ScrollPhase::momentumEnded}, R"({"scroll":{"dx":-3.5,"dy":12,"phase":4}})"},
        {CM::Key{65535, false, 18446744073709551615ULL}, R"({"key":{"code":65535,"down":false,"flags":18446744073709551615}})"},
        {CM::KeyStroke{36, 1048576}, R"({"keyStroke":{"code":36,"flags":1048576}})"},
        {CM::Text{"h\u00e9llo \"\u2026\""}, R"({"text":{"_0":"h\u00e9llo \"\u2026\""}})"},
        {CM::RequestKeyframe{}, R"({"requestKeyframe":{}})"},
        {CM::SetAudio{true}, R"({"setAudio":{"_0":true}})"},
        {CM::PasteClip{Clip{std::nullopt, Bytes{1}}}, R"({"pasteClip":{"_0":{"png":"AQ=="}}})"},
        {CM::ExtendDisplay{2388, 1668, 2, 264.5}, R"({"extendDisplay":{"width":2388,"height":1668,"scale":2,"ppi":264.5}})"},
        {CM::Ping{12.5}, R"({"ping":{"t":12.5}})"},
        {CM::Stop{}, R"({"stop":{}})"},
        {CM::HostInfo{"Mac", {{1, "Built-in", 1512, 982}, {2, "Display", 1920.5, 1080}}, 2},
         R"({"hostInfo":{"name":"Mac","displays":[{"id":1,"name":"Built-in","width":1512,"height":982},
             {"id":2,"name":"Display","width":1920.5,"height":1080}],"activeDisplay":2}})"},
        {CM::HostInfo{"Mac", {}, 0}, R"({"hostInfo":{"name":"Mac","displays":[],"activeDisplay":0}})"},
        {CM::Video{VideoConfig{VideoConfig::Codec::h264, 1920, 1080, {Bytes{0x67}, Bytes{0x68, 0xCE}}}},
         R"({"video":{"_0":{"codec":"h264","width":1920,"height":1080,"parameterSets":["Zw==","aM4="]}}})"},
        {CM::Cursor{CursorImage{Bytes{0x89}, 3, 4.5, 16, 24}},
         R"({"cursor":{"_0":{"png":"iQ==","hotX":3,"hotY":4.5,"width":16,"height":24}}})"},
        {CM::Cursor{std::nullopt}, R"({"cursor":{}})"},
        {CM::CursorPosition{1.25, -0.5}, R"({"cursorPosition":{"x":1.25,"y":-0.5}})"},
        {CM::Pong{-1e-3}, R"({"pong":{"t":-0.001}})"},
        {CM::ControlState{SessionMode::view}, R"({"controlState":{"mode":"view"}})"},
        {CM::AudioConfig{AudioConfig{48000, 2, Bytes{0x03, 0x80}}},
         R"({"audioConfig":{"_0":{"sampleRate":48000,"channels":2,"cookie":"A4A="}}})"},
        {CM::AudioConfig{AudioConfig{48000, 2, std::nullopt}}, R"({"audioConfig":{"_0":{"sampleRate":48000,"channels":2}}})"},
        {CM::Notice{"Extra displays are not available on this Mac."},
         R"({"notice":{"_0":"Extra displays are not available on this Mac."}})"},
        {CM::TextFocus{true, NormRect{0.1, 0.2, 0.3, 0.05}, true},
         R"({"textFocus":{"active":true,"field":{"x":0.1,"y":0.2,"width":0.3,"height":0.05},"tapped":true}})"},
        {CM::TextFocus{false, std::nullopt, false}, R"({"textFocus":{"active":false,"tapped":false}})"},
        {CM::Ended{"Ended on the Mac"}, R"({"ended":{"reason":"Ended on the Mac"}})"},
    };
    return table;
}

TEST(ControlMessage, TableCoversEveryKind) {
    std::set<std::size_t> kinds;
    // The variant index stands for the kind, so repeated rows of one kind count once.
    for (const auto& row : roundTrips()) kinds.insert(row.message.value().index());
    EXPECT_EQ(kinds.size(), ControlMessage::kKindCount);
    // Fixing the count at 29 means a new kind fails this test until it gets a table row.
    EXPECT_EQ(ControlMessage::kKindCount, 29u);
}

TEST(ControlMessage, EncodesToItsJsonFormAndDecodesBack) {
    for (const auto& row : roundTrips()) {
        SCOPED_TRACE(row.json);
        // Checks three things per row: encode gives the expected JSON on one line, decode reads
        // the table's text, and decode reads encode's own output.
        const std::string text = row.message.encode();
        EXPECT_EQ(Json::parse(text), Json::parse(row.json));
        EXPECT_EQ(text.find('\n'), std::string::npos) << "compact output";
        EXPECT_EQ(ControlMessage::decode(row.json), row.message);
        EXPECT_EQ(ControlMessage::decode(text), row.message);
    }
}

TEST(ControlMessage, KindNamesAreTheWireKeys) {
    for (const auto& row : roundTrips()) {
        const Json parsed = Json::parse(row.json);
        // Each table JSON has one key, so begin() is the kind key that kindName must return.
        EXPECT_EQ(row.message.kindName(), parsed.begin().key());
    }
}

TEST(ControlMessage, EncodedPlaintextStartsWithTheControlKindByte) {
    const Bytes plaintext = ControlMessage(CM::Stop{}).encoded();
    // encoded() is the form sent over the link: one kind byte, here \x01, followed by the same
    // compact JSON that encode() gives.
    EXPECT_EQ(plaintext, bytesOf("\x01{\"stop\":{}}"));
}

struct DecodeCase {
    const char* name;
    const char* text;
    std::optional<ControlMessage> expected;  // nothing: must fail
    const char* description = nullptr;       // the exact error text where it matters
};

TEST(ControlMessage, DecodingRules) {
    // Unknown keys never count as a kind, so {"hello":{}} fails like {}. A null optional reads as
    // absent, but a null required field fails. Integer fields reject values out of range,
    // negatives and fractions, while double fields accept integers. Button 3 and phase 5 fail,
    // past the 1 and 4 the round-trip table uses. Extra members inside a kind's object are
    // ignored.
    const DecodeCase cases[] = {
        {"unknown top-level key ignored", R"({"ping":{"t":1},"x":2})", CM::Ping{1}},
        {"two kind keys", R"({"ping":{"t":1},"pong":{"t":1}})", std::nullopt, kWrongKeyCount},
        {"no key", "{}", std::nullopt, kWrongKeyCount},
        {"only unknown keys", R"({"hello":{}})", std::nullopt, kWrongKeyCount},
        {"start without display", R"({"start":{"mode":"view","transport":"relay","audio":false}})",
         CM::Start{SessionMode::view, std::nullopt, TransportKind::relay, false}},
        {"start with null display", R"({"start":{"mode":"view","displayID":null,"transport":"relay","audio":false}})",
         CM::Start{SessionMode::view, std::nullopt, TransportKind::relay, false}},
        {"cursor empty", R"({"cursor":{}})", CM::Cursor{std::nullopt}},
        {"cursor null image", R"({"cursor":{"_0":null}})", CM::Cursor{std::nullopt}},
        {"negative u32", R"({"selectDisplay":{"_0":-1}})", std::nullopt},
        {"u32 overflow", R"({"selectDisplay":{"_0":4294967296}})", std::nullopt},
        {"u16 overflow", R"({"key":{"code":70000,"down":true,"flags":0}})", std::nullopt},
        {"u64 negative", R"({"keyStroke":{"code":1,"flags":-1}})", std::nullopt},
        {"fraction for an integer", R"({"selectDisplay":{"_0":1.5}})", std::nullopt},
        {"extra members ignored", R"({"requestKeyframe":{"extra":1}})", CM::RequestKeyframe{}},
        {"value must be an object", R"({"stop":true})", std::nullopt},
        {"value must be an object, null", R"({"stop":null})", std::nullopt},
        {"unknown pointer button", R"({"pointerButton":{"button":3,"down":true,"x":0,"y":0}})", std::nullopt},
        {"unknown scroll phase", R"({"scroll":{"dx":0,"dy":0,"phase":5}})", std::nullopt},
        {"unknown mode", R"({"setMode":{"_0":"watch"}})", std::nullopt},
        {"unknown transport", R"({"start":{"mode":"view","transport":"bluetooth","audio":false}})", std::nullopt},
        {"unknown codec", R"({"video":{"_0":{"codec":"av1","width":1,"height":1,"parameterSets":[]}}})", std::nullopt},
        {"missing required field", R"({"pointerMove":{"x":0.5}})", std::nullopt},
        {"null required field", R"({"confirm":{"name":null}})", std::nullopt},
        {"unlabelled value missing", R"({"clipboard":{}})", std::nullopt},
        {"wrong JSON type", R"({"setAudio":{"_0":1}})", std::nullopt},
        {"string for a number", R"({"ping":{"t":"1"}})", std::nullopt},
        {"bad Base64", R"({"rekey":{"pairID":"p","psk":"abc"}})", std::nullopt},
        {"bad display in list", R"({"hostInfo":{"name":"M","displays":[{"id":1,"name":"A","width":1}],"activeDisplay":1})",
         std::nullopt},
        {"integers accepted for doubles", R"({"pointerMove":{"x":1,"y":0}})", CM::PointerMove{1, 0}},
        {"not an object", R"(["ping"])", std::nullopt},
        {"not JSON", R"({"ping":)", std::nullopt},
        {"empty text", "", std::nullopt},
    };
    // Cases with an expected message must decode to it; all others must throw DecodingError. The
    // description is compared only where the case gives one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.expected) {
            EXPECT_EQ(ControlMessage::decode(c.text), *c.expected);
            continue;
        }
        try {
            (void)ControlMessage::decode(c.text);
            ADD_FAILURE() << "decoded although it must fail";
        } catch (const DecodingError& error) {
            if (c.description) {
                EXPECT_STREQ(error.description(), c.description);
            }
        }
    }
}

TEST(ControlMessage, EncodingRefusesWhatJsonCannotCarry) {
    const double nan = std::nan("");
    // A NaN or an infinity anywhere in a message must refuse to encode, even nested in a display,
    // a rectangle or a cursor's hot spot. So must text that is not UTF-8.
    const ControlMessage cases[] = {
        CM::PointerMove{nan, 0},
        CM::Ping{INFINITY},
        CM::Scroll{0, -INFINITY, ScrollPhase::began},
        CM::HostInfo{"Mac", {{1, "A", nan, 1}}, 1},
        CM::TextFocus{true, NormRect{0, 0, 0, nan}, false},
        CM::Cursor{CursorImage{{}, nan, 0, 1, 1}},
        CM::Text{"\xff\xfe not UTF-8"},
    };
    for (const auto& message : cases) {
        // Both encoding entry points are checked; kindName names the failing case in the message.
        EXPECT_THROW((void)message.encode(), EncodingError) << message.kindName();
        EXPECT_THROW((void)message.encoded(), EncodingError) << message.kindName();
    }
}

}  // namespace
}  // namespace brivel
