/*
 * Tests the wire types in four groups. First, the raw-value conversions of the enums. Second, the
 * JSON form of enums and records, which leaves out absent optionals, reads null as absent, ignores
 * unknown keys, throws `JsonError` on a missing or malformed field and refuses non-finite doubles.
 * Third, hashing of `Clip` and `DisplayInfo`. Fourth, the binary payloads of `VideoFrame` and
 * `AudioPacket`: a kind byte, a flags byte for video only, an 8-byte big-endian timestamp, then
 * the data.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>

#include "net/Wire.hpp"
#include "net/WireJson.hpp"

namespace brivel {
namespace {

using json::Json;

// Each conversion goes both ways for known values and gives nullopt for anything else: another
// spelling of a string, an integer past the last case (3 for buttons, 5 for phases) or a negative
// one.
TEST(WireEnums, RawValuesRoundTripAndUnknownOnesGiveNothing) {
    for (auto mode : {SessionMode::view, SessionMode::control}) EXPECT_EQ(sessionModeFromRaw(rawValue(mode)), mode);
    for (auto kind : kAllTransportKinds) EXPECT_EQ(transportKindFromRaw(rawValue(kind)), kind);
    EXPECT_EQ(codecFromRaw("hevc"), VideoConfig::Codec::hevc);
    EXPECT_EQ(pointerButtonFromRaw(2), PointerButton::middle);
    EXPECT_EQ(scrollPhaseFromRaw(4), ScrollPhase::momentumEnded);

    EXPECT_EQ(sessionModeFromRaw("View"), std::nullopt);
    EXPECT_EQ(transportKindFromRaw("wifi"), std::nullopt);
    EXPECT_EQ(codecFromRaw("h265"), std::nullopt);
    EXPECT_EQ(pointerButtonFromRaw(3), std::nullopt);
    EXPECT_EQ(pointerButtonFromRaw(-1), std::nullopt);
    EXPECT_EQ(scrollPhaseFromRaw(5), std::nullopt);
}

// Comparisons of `TransportKind` follow declaration order (usb < lan < relay), while comparing
// their raw strings gives the opposite answer, so anything ranking transports must compare the
// enum, not `rawValue`.
TEST(WireEnums, TransportOrderFollowsDeclarationNotRawStrings) {
    EXPECT_LT(TransportKind::usb, TransportKind::lan);
    EXPECT_LT(TransportKind::lan, TransportKind::relay);
    EXPECT_GT(rawValue(TransportKind::usb), rawValue(TransportKind::relay));  // the strings sort the other way
    EXPECT_EQ(label(TransportKind::lan), "Wi-Fi");
}

// Reading checks the JSON type as well as the value: a string "0" for a button, 1.5 for a phase
// and a number for `SessionMode` all throw. Codecs are written as strings, scroll phases as
// numbers.
TEST(WireJsonEnums, UnknownRawValuesAndWrongTypesFail) {
    EXPECT_EQ(json::read<PointerButton>(Json(1)), PointerButton::right);
    EXPECT_THROW(json::read<PointerButton>(Json(3)), json::JsonError);
    EXPECT_THROW(json::read<PointerButton>(Json("0")), json::JsonError);
    EXPECT_THROW(json::read<ScrollPhase>(Json(5)), json::JsonError);
    EXPECT_THROW(json::read<ScrollPhase>(Json(1.5)), json::JsonError);
    EXPECT_THROW(json::read<SessionMode>(Json(0)), json::JsonError);
    EXPECT_THROW(json::read<TransportKind>(Json("USB")), json::JsonError);
    EXPECT_EQ(json::write(VideoConfig::Codec::h264), Json("h264"));
    EXPECT_EQ(json::write(ScrollPhase::momentum), Json(3));
}

TEST(WireJsonRecords, OptionalsAreLeftOutWhenAbsent) {
    // `sampleRate` is written as a double (48000.0) and `channels` as an integer; the optional
    // cookie is base64, so bytes {1, 2} become "AQI=".
    EXPECT_EQ(json::write(AudioConfig{48000, 2, std::nullopt}), Json::parse(R"({"sampleRate":48000.0,"channels":2})"));
    EXPECT_EQ(json::write(AudioConfig{48000, 2, Bytes{1, 2}}),
              Json::parse(R"({"sampleRate":48000.0,"channels":2,"cookie":"AQI="})"));
    EXPECT_EQ(json::dump(json::write(Clip{})), "{}");
    EXPECT_EQ(json::read<Clip>(Json::object()), Clip{});
}

// "iVBO" is base64 for 0x89 0x50 0x4e. A negative `id` throws rather than wrapping, since the
// round trip below shows the id is unsigned 32-bit.
TEST(WireJsonRecords, NullIsAbsentUnknownKeysIgnoredMissingRequiredFails) {
    EXPECT_EQ(json::read<Clip>(Json::parse(R"({"text":null,"png":"iVBO","extra":[1]})")),
              (Clip{std::nullopt, Bytes{0x89, 0x50, 0x4e}}));
    EXPECT_EQ(json::read<AudioConfig>(Json::parse(R"({"sampleRate":44100,"channels":1,"cookie":null})")),
              (AudioConfig{44100, 1, std::nullopt}));
    EXPECT_THROW(json::read<AudioConfig>(Json::parse(R"({"sampleRate":44100})")), json::JsonError);
    EXPECT_THROW(json::read<DisplayInfo>(Json::parse(R"({"id":-1,"name":"A","width":1,"height":1})")),
                 json::JsonError);
    EXPECT_THROW(json::read<CursorImage>(Json::parse(R"({"png":"not base64","hotX":0,"hotY":0,"width":1,"height":1})")),
                 json::JsonError);
    EXPECT_THROW(json::read<Clip>(Json::parse("[]")), json::JsonError);
}

TEST(WireJsonRecords, RoundTrip) {
    // Each parameter set is base64-encoded on its own, so an empty set stays in the array as "".
    const VideoConfig config{VideoConfig::Codec::hevc, 2560, 1600, {Bytes{0x40, 0x01}, Bytes{0x42}, Bytes{}}};
    const Json written = json::write(config);
    EXPECT_EQ(written["parameterSets"], Json::parse(R"(["QAE=","Qg==",""])"));
    EXPECT_EQ(json::read<VideoConfig>(written), config);

    const CursorImage cursor{Bytes{1, 2, 3}, 4.5, 5.5, 32, 32};
    EXPECT_EQ(json::read<CursorImage>(json::write(cursor)), cursor);
    const NormRect rect{-0.25, 0.5, 1.5, 0.125};
    EXPECT_EQ(json::read<NormRect>(json::write(rect)), rect);
    // The largest 32-bit id (4294967295) survives writing and reading.
    const DisplayInfo display{4294967295u, "Built-in Retina Display", 1512, 982};
    EXPECT_EQ(json::read<DisplayInfo>(json::write(display)), display);
}

// Writing throws on NaN or infinity in any double field rather than producing invalid JSON.
TEST(WireJsonRecords, NonFiniteDoublesCannotBeWritten) {
    EXPECT_THROW(json::write(NormRect{0, 0, std::nan(""), 1}), json::JsonError);
    EXPECT_THROW(json::write(AudioConfig{INFINITY, 2, std::nullopt}), json::JsonError);
}

// The five clips must give five distinct hashes: absent versus empty text, the same three bytes as
// text versus as an image, and both present. `std::hash<Clip>` must agree with `hash()`.
TEST(Clip, HashTellsPresenceFromEmptinessAndTextFromImage) {
    const Clip text{std::string("abc"), std::nullopt};
    const Clip sameText{std::string("abc"), std::nullopt};
    const Clip image{std::nullopt, Bytes{'a', 'b', 'c'}};
    const Clip emptyText{std::string(), std::nullopt};
    const Clip both{std::string("abc"), Bytes{'a', 'b', 'c'}};

    EXPECT_EQ(text.hash(), sameText.hash());
    EXPECT_EQ(std::hash<Clip>{}(text), text.hash());
    const std::unordered_set<std::size_t> hashes{Clip{}.hash(), text.hash(), image.hash(), emptyText.hash(), both.hash()};
    EXPECT_EQ(hashes.size(), 5u);
    EXPECT_NE(text, image);
    EXPECT_NE(Clip{}, emptyText);
}

TEST(DisplayInfo, UsableAsAHashedKey) {
    std::unordered_set<DisplayInfo> displays{{1, "A", 100, 50}, {1, "A", 100, 50}, {2, "A", 100, 50}};
    EXPECT_EQ(displays.size(), 2u);
}

// The audio header for timestamp 1: the kind byte, then the 8 timestamp bytes big-endian (1 in the
// last byte), with no flags byte.
Bytes pts1(std::uint8_t kind) {
    return Bytes{kind, 0, 0, 0, 0, 0, 0, 0, 1};
}

TEST(VideoFrame, EncodedLayout) {
    Bytes expected = pts1(0x02);
    // Turns the audio-shaped header into the video one by placing the flags byte (0x01, key frame)
    // at index 1.
    expected.insert(expected.begin() + 1, 0x01);  // flags after the kind byte
    expected.insert(expected.end(), {0xAA, 0xBB});
    EXPECT_EQ((VideoFrame{true, 1, Bytes{0xAA, 0xBB}}.encoded()), expected);

    // Timestamp 0x0102030405060708 appears as bytes 1..8 in order after kind and flags, confirming
    // big-endian order.
    const Bytes plain = VideoFrame{false, 0x0102030405060708ULL, {}}.encoded();
    EXPECT_EQ(plain, (Bytes{0x02, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(VideoFrame::decoding(VideoFrame{true, UINT64_MAX, Bytes(1000, 7)}.encoded()),
              (VideoFrame{true, UINT64_MAX, Bytes(1000, 7)}));
}

TEST(VideoFrame, DecodingEdges) {
    struct Case {
        const char* name;
        Bytes plaintext;
        std::optional<VideoFrame> expected;
    };
    // Ten bytes is the shortest frame, and nine gives nullopt. Only bit 0 of the flags decides a
    // key frame (0x03 yes, 0x02 no). The kind byte is skipped unchecked, and timestamp bytes
    // ending 1, 0 read as 256.
    const Case cases[] = {
        {"header only: empty data", {0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 9}, VideoFrame{true, 9, {}}},
        {"one byte short", {0x02, 0x01, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
        {"empty", {}, std::nullopt},
        {"flags 0x03 is a key frame", {0x02, 0x03, 0, 0, 0, 0, 0, 0, 0, 1, 0xEE}, VideoFrame{true, 1, {0xEE}}},
        {"flags 0x02 is not", {0x02, 0x02, 0, 0, 0, 0, 0, 0, 0, 1, 0xEE}, VideoFrame{false, 1, {0xEE}}},
        {"kind byte not examined", {0x7F, 0x00, 0, 0, 0, 0, 0, 0, 1, 0}, VideoFrame{false, 256, {}}},
    };
    for (const auto& c : cases) EXPECT_EQ(VideoFrame::decoding(c.plaintext), c.expected) << c.name;
}

// Nine bytes (kind plus timestamp) is the shortest packet, and eight gives nullopt.
TEST(AudioPacket, EncodedLayoutAndDecodingEdges) {
    Bytes expected = pts1(0x03);
    expected.push_back(0x42);
    EXPECT_EQ((AudioPacket{1, Bytes{0x42}}.encoded()), expected);

    EXPECT_EQ(AudioPacket::decoding(pts1(0x03)), (AudioPacket{1, {}}));
    EXPECT_EQ(AudioPacket::decoding(Bytes{0x03, 0, 0, 0, 0, 0, 0, 0}), std::nullopt);
    EXPECT_EQ(AudioPacket::decoding(Bytes{}), std::nullopt);
}

// Decoding takes offsets from the view's own start, so 0xFF padding before and after the slice in
// the larger buffer is never read.
TEST(WirePayloads, SliceOfALargerBufferIsReadFromItsOwnStart) {
    Bytes buffer{0xFF, 0xFF, 0xFF};
    const Bytes video = VideoFrame{true, 77, Bytes{1, 2, 3}}.encoded();
    buffer.insert(buffer.end(), video.begin(), video.end());
    buffer.push_back(0xFF);
    const ByteView slice = ByteView(buffer).subspan(3, video.size());
    EXPECT_EQ(VideoFrame::decoding(slice), (VideoFrame{true, 77, Bytes{1, 2, 3}}));

    const Bytes audio = AudioPacket{5, Bytes{9}}.encoded();
    Bytes audioBuffer{0x00};
    audioBuffer.insert(audioBuffer.end(), audio.begin(), audio.end());
    EXPECT_EQ(AudioPacket::decoding(ByteView(audioBuffer).subspan(1)), (AudioPacket{5, Bytes{9}}));
}

}  // namespace
}  // namespace brivel
