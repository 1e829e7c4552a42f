// Writes the seed corpus of every fuzz target: valid messages, records and packets made by the
// project's own encoders (and, for the daemon's side of usbmuxd, by libplist as the daemon would),
// plus a few near misses each, so a run starts past the parsers' first checks.
//
//   fuzz_seeds DIR    replaces DIR/<target>/* for channel, control, account and usbmux
//
// The output depends on nothing but this file and the encoders: no clock, no random bytes.
#include <plist/plist.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ChannelInput.hpp"
#include "account/AccountSnapshot.hpp"
#include "net/ChannelFrame.hpp"
#include "net/ControlMessage.hpp"
#include "net/HandshakeRecords.hpp"
#include "net/UsbmuxPacket.hpp"
#include "support/links/ViewerScript.hpp"

namespace {

using namespace brivel;
using CM = ControlMessage;
using fuzzing::ChannelInput;
using fuzzing::ChannelStage;
namespace fs = std::filesystem;

// Keeps every seed small: a corpus file beyond this points at a mistake here.
constexpr std::size_t kSeedLimit = 16 * 1024;

// Holds every seed in memory by target and then file name, and writes nothing until all are made.
// A duplicate name or an oversized seed ends the program with status 1 before any directory is
// touched.
class Corpus {
public:
    explicit Corpus(fs::path root) : root_(std::move(root)) {}

    void add(const std::string& target, const std::string& name, ByteView bytes) {
        // The target's map is created on first use, so a target exists as soon as its first seed
        // is added.
        auto& files = targets_[target];
        if (files.count(name) || bytes.size() > kSeedLimit) {
            std::fprintf(stderr, "fuzz_seeds: %s/%s is a duplicate or too large\n", target.c_str(), name.c_str());
            std::exit(1);
        }
        // The bytes are copied because the view often points into a temporary, such as a
        // ChannelInput(...).bytes() that lives only until the end of the caller's statement.
        files[name] = Bytes(bytes.begin(), bytes.end());
    }
    void add(const std::string& target, const std::string& name, std::string_view text) {
        add(target, name, bytesOf(text));
    }

    // Each target directory is removed and created again, so seeds from earlier runs under other
    // names do not linger. std::map keeps targets and files in name order, so the files and the
    // printed counts come out the same each run.
    void write() const {
        for (const auto& [target, files] : targets_) {
            const fs::path dir = root_ / target;
            fs::remove_all(dir);
            fs::create_directories(dir);
            for (const auto& [name, bytes] : files) {
                std::ofstream out(dir / name, std::ios::binary);
                out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
                // One stream check covers both a failed open and a failed write.
                if (!out) {
                    std::fprintf(stderr, "fuzz_seeds: cannot write %s\n", (dir / name).c_str());
                    std::exit(1);
                }
            }
            std::printf("%s: %zu seeds\n", target.c_str(), files.size());
        }
    }

private:
    fs::path root_;
    std::map<std::string, std::map<std::string, Bytes>> targets_;
};

Bytes repeated(std::uint8_t byte, std::size_t count) { return Bytes(count, byte); }

// Bad hex here ends the program instead of turning into a wrong seed.
Bytes hex(std::string_view text) {
    auto bytes = fromHex(text);
    if (!bytes) {
        std::fprintf(stderr, "fuzz_seeds: bad hex %.*s\n", int(text.size()), text.data());
        std::exit(1);
    }
    return *bytes;
}

// A 1x1 PNG, as a cursor image or a copied picture would carry it.
const Bytes kPng = hex(
    "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
    "1f15c4890000000d49444154789c6360f8cf00000301010018dd8db0"
    "0000000049454e44ae426082");

// One value of each kind, and the variants whose optional fields or enumerations take another path.
std::vector<std::pair<std::string, CM>> controlMessages() {
    // Parameter sets for the two video configurations below: the H.264 one lists sps and pps, and
    // the HEVC one vps, sps and pps.
    const Bytes sps = hex("6764001facd9405005bb011000000300100000030320f1831960");
    const Bytes pps = hex("68ebe3cb22c0");
    const Bytes vps = hex("40010c01ffff016000000300b0000003000003005d9598");
    // Each name becomes a file name in the control target. The first message of each kind also
    // becomes a ready- seed in the channel target. The numbers include the largest 16-, 32- and
    // 64-bit unsigned values, and coordinates below 0 and above 1.
    return {
        {"clipboard-text", CM::Clipboard{Clip{"Hello from the Mac", std::nullopt}}},
        {"clipboard-both", CM::Clipboard{Clip{"caf\u00e9 \u2014 \xf0\x9f\x98\x80", kPng}}},
        {"clipboard-empty", CM::Clipboard{Clip{}}},
        {"confirm", CM::Confirm{"Anna\u2019s iPhone"}},
        {"rekey", CM::Rekey{"viewer-1", repeated(0x42, 32)}},
        {"rekeyAck", CM::RekeyAck{}},
        {"start-display", CM::Start{SessionMode::control, 69733378, TransportKind::usb, true}},
        {"start-main", CM::Start{SessionMode::view, std::nullopt, TransportKind::relay, false}},
        {"start-lan", CM::Start{SessionMode::view, 1, TransportKind::lan, true}},
        {"setMode", CM::SetMode{SessionMode::control}},
        {"selectDisplay", CM::SelectDisplay{4294967295u}},
        {"pointerMove", CM::PointerMove{0.25, 0.7512}},
        {"pointerButton", CM::PointerButton{PointerButton::right, true, 0.5, 1.0}},
        {"pointerButton-middle", CM::PointerButton{PointerButton::middle, false, -0.125, 2.5}},
        {"scroll", CM::Scroll{-3.5, 12.0, ScrollPhase::began}},
        {"scroll-momentum", CM::Scroll{0, -1e-3, ScrollPhase::momentumEnded}},
        {"key", CM::Key{36, true, 131072}},
        {"keyStroke", CM::KeyStroke{65535, 18446744073709551615ull}},
        {"text", CM::Text{"\u03b1\u03b2\u03b3 \u65e5\u672c \xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd\n\t\"\\"}},
        {"requestKeyframe", CM::RequestKeyframe{}},
        {"setAudio", CM::SetAudio{true}},
        {"pasteClip", CM::PasteClip{Clip{std::nullopt, kPng}}},
        {"extendDisplay", CM::ExtendDisplay{2732, 2048, 2, 264.5}},
        {"ping", CM::Ping{12.5}},
        {"stop", CM::Stop{}},
        {"hostInfo", CM::HostInfo{"Studio", {{1, "Main", 1920, 1080}, {69733378, "LG UltraFine", 2560, 1440.5}}, 1}},
        {"video-h264", CM::Video{VideoConfig{VideoConfig::Codec::h264, 1920, 1080, {sps, pps}}}},
        {"video-hevc", CM::Video{VideoConfig{VideoConfig::Codec::hevc, 3840, 2160, {vps, sps, pps}}}},
        {"cursor-image", CM::Cursor{CursorImage{kPng, 4, 4.5, 16, 16}}},
        {"cursor-none", CM::Cursor{std::nullopt}},
        {"cursorPosition", CM::CursorPosition{0.999, 0}},
        {"pong", CM::Pong{1702345678.123456}},
        {"controlState", CM::ControlState{SessionMode::view}},
        {"audioConfig", CM::AudioConfig{brivel::AudioConfig{48000, 2, hex("1190")}}},
        {"audioConfig-nocookie", CM::AudioConfig{brivel::AudioConfig{44100, 1, std::nullopt}}},
        {"notice", CM::Notice{"Screen Recording isn\u2019t turned on\u2026"}},
        {"textFocus-field", CM::TextFocus{true, NormRect{0.1, 0.2, 0.5, 0.05}, true}},
        {"textFocus-none", CM::TextFocus{false, std::nullopt, false}},
        {"ended", CM::Ended{"Ended on iPhone"}},
    };
}

// Texts the encoder does not write but a peer may: ignored keys, nulls for absent values, two
// kinds at once, values that fail their type.
const std::vector<std::pair<std::string, std::string>> kControlTexts{
    {"x-unknown-key", R"({"ping":{"t":1},"x":2})"},
    {"x-two-kinds", R"({"ping":{"t":1},"pong":{"t":1}})"},
    {"x-null-display", R"({"start":{"mode":"view","transport":"relay","audio":false,"displayID":null}})"},
    {"x-null-cursor", R"({"cursor":{"_0":null}})"},
    {"x-extra-member", R"({"requestKeyframe":{"extra":1}})"},
    {"x-not-object", R"({"stop":true})"},
    {"x-negative", R"({"selectDisplay":{"_0":-1}})"},
    {"x-wide-code", R"({"key":{"code":70000,"down":true,"flags":0}})"},
};

// Builds fuzz_channel inputs for the three stages, with the same key, pairing id and name as the
// harness's viewer, so the host's pairing lookup finds the key. Each seed is a ChannelInput whose
// first byte tells the harness how far to take the handshake before its operations run.
void channelSeeds(Corpus& corpus) {
    // The harness's viewer: pairing "viewer-1", named "Fuzz", nonce 0x5a... (ViewerScript).
    testing::ViewerScript viewer(repeated(0x42, 32), "viewer-1", "Fuzz");
    // Same key, but an id the harness's lookup does not know.
    testing::ViewerScript stranger(repeated(0x42, 32), "viewer-2", "Stranger");
    // frame wraps text in an unsealed frame of the given kind; reject wraps an encoded Reject
    // record.
    const auto frame = [](FrameKind kind, std::string_view text) { return makeFrame(kind, bytesOf(text)); };
    const auto reject = [&](const Reject& record) { return frame(FrameKind::reject, *encodeRecord(record)); };
    // A host hello with fixed nonce bytes. It is both a frame the host should never get from a
    // viewer and the source of keys for the early record below.
    const HostHello hostHello{kProtocolVersion, "host-1", "Fuzz Host", repeated(0x11, 32)};
    const auto control = [](const CM& message) { return message.encoded(); };

    // Before the viewer's hello.
    const ChannelStage start = ChannelStage::start;
    corpus.add("channel", "start-hello", ChannelInput(start).raw(viewer.hello()).bytes());
    // Splits the hello after 3 bytes, inside its 4-byte length prefix, so the reader must join a
    // prefix that arrives in two deliveries.
    corpus.add("channel", "start-hello-split",
               ChannelInput(start).raw(ByteView(viewer.hello()).first(3)).raw(ByteView(viewer.hello()).subspan(3)).bytes());
    // The same hello, claiming protocol version 1.
    corpus.add("channel", "start-hello-old", ChannelInput(start).raw(viewer.hello(1)).bytes());
    corpus.add("channel", "start-hello-unpaired", ChannelInput(start).raw(viewer.helloWithoutPairID()).bytes());
    corpus.add("channel", "start-hello-unknown", ChannelInput(start).raw(stranger.hello()).bytes());
    corpus.add("channel", "start-hosthello",
               ChannelInput(start).raw(frame(FrameKind::hostHello, *encodeRecord(hostHello))).bytes());
    corpus.add("channel", "start-reject", ChannelInput(start).raw(reject({"Update Mirrova on both devices", std::nullopt})).bytes());
    corpus.add("channel", "start-reject-code", ChannelInput(start).raw(reject({"Not paired", "unpaired"})).bytes());
    corpus.add("channel", "start-offer", ChannelInput(start).raw(frame(FrameKind::pairingOffer, "{}")).bytes());
    // A record sealed before any hello: keys from some other host's hello.
    testing::ViewerScript early(repeated(0x42, 32), "viewer-1", "Fuzz");
    // These keys come from this host hello, not from the harness host's hello with its random
    // nonce, so the sealed record cannot match.
    early.takeHostHello(hostHello);
    corpus.add("channel", "start-sealed", ChannelInput(start).raw(early.sealedFrameAt(1, control(CM::Stop{}))).bytes());
    Bytes unknownKind = makeFrame(FrameKind::sealed, bytesOf("?"));
    // The byte right after the length prefix, the frame kind, is replaced by 0x30.
    unknownKind[kFrameLengthSize] = 0x30;
    corpus.add("channel", "start-unknown-kind", ChannelInput(start).raw(unknownKind).bytes());
    Bytes tooLong;
    // Only a length prefix one past the handshake limit, with no body, so the length alone
    // decides.
    appendBE32(tooLong, kHandshakeFrameLimit + 1);
    corpus.add("channel", "start-too-long", ChannelInput(start).raw(tooLong).bytes());
    // wait(12.5) stores one byte, 125, which the harness divides by 10. A single byte caps any
    // wait at 25.5 s.
    corpus.add("channel", "start-timeout", ChannelInput(start).wait(12.5).raw(viewer.hello()).bytes());

    // The viewer's hello is in; the host waits for the sealed confirm.
    const ChannelStage confirming = ChannelStage::confirming;
    // A confirm carrying the harness viewer's name, then a ping sealed as the next record.
    corpus.add("channel", "confirm",
               ChannelInput(confirming).sealed(control(CM::Confirm{"Fuzz"})).sealed(control(CM::Ping{1})).bytes());
    // Longer than the 64 characters a confirmed name keeps, with clusters across the cut.
    std::string longName;
    // Iterations with i divisible by 3 add a longer multi-code-point UTF-8 sequence, and the rest
    // an e with a combining accent. That makes 70 clusters, each of more than one code point,
    // running past the 64-character cut.
    for (int i = 0; i < 70; ++i) longName += i % 3 ? "e\u0301" : "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb";
    corpus.add("channel", "confirm-long-name", ChannelInput(confirming).sealed(control(CM::Confirm{longName})).bytes());
    corpus.add("channel", "confirm-wrong-kind", ChannelInput(confirming).sealed(control(CM::Stop{})).bytes());
    corpus.add("channel", "confirm-second-hello", ChannelInput(confirming).raw(viewer.hello()).bytes());
    // Two records sealed under the same counter, 7: the second repeats the counter.
    corpus.add("channel", "confirm-counter",
               ChannelInput(confirming).sealedAt(7, control(CM::Confirm{"Fuzz"})).sealedAt(7, control(CM::Stop{})).bytes());
    // Byte 119, so 11.9 s pass before the confirm arrives.
    corpus.add("channel", "confirm-late", ChannelInput(confirming).wait(11.9).sealed(control(CM::Confirm{"Fuzz"})).bytes());

    // After the handshake: every control kind, the binary payloads and the ends.
    const ChannelStage ready = ChannelStage::ready;
    // One of each kind; the variants are the control target's.
    std::set<std::string_view> kinds;
    // Only the first message of each kind name is kept: start-display becomes ready-start-display,
    // while start-main and start-lan stay in the control target only.
    for (const auto& [name, message] : controlMessages())
        if (kinds.insert(message.kindName()).second)
            corpus.add("channel", "ready-" + name, ChannelInput(ready).sealed(control(message)).bytes());
    // Binary payloads, built by their own encoders and sealed like control messages.
    corpus.add("channel", "ready-video",
               ChannelInput(ready).sealed(VideoFrame{true, 1, hex("00000001658884")}.encoded()).bytes());
    corpus.add("channel", "ready-audio", ChannelInput(ready).sealed(AudioPacket{21333, hex("211b9400")}.encoded()).bytes());
    // Three sealed plaintexts: the single byte 0x04, an empty one and ten bytes starting 0x02.
    corpus.add("channel", "ready-other-kinds",
               ChannelInput(ready).sealed(bytesOf("\x04")).sealed({}).sealed(hex("02000000000000000000")).bytes());
    // A short session: start, pointer, key, a 2 s wait, then stop.
    corpus.add("channel", "ready-session",
               ChannelInput(ready)
                   .sealed(control(CM::Start{SessionMode::control, std::nullopt, TransportKind::lan, true}))
                   .sealed(control(CM::PointerMove{0.5, 0.5}))
                   .sealed(control(CM::Key{0, true, 0}))
                   .wait(2)
                   .sealed(control(CM::Stop{}))
                   .bytes());
    // Two pings sealed under counter 9.
    corpus.add("channel", "ready-replay",
               ChannelInput(ready).sealedAt(9, control(CM::Ping{1})).sealedAt(9, control(CM::Ping{2})).bytes());
    // An unsealed Reject frame arriving after the handshake.
    corpus.add("channel", "ready-reject", ChannelInput(ready).raw(reject({"Ended on iPhone", std::nullopt})).bytes());
    Bytes largest;
    appendBE32(largest, kRecordFrameLimit);
    largest.push_back(std::uint8_t(FrameKind::sealed));
    // A header announcing a sealed frame of exactly kRecordFrameLimit bytes, with none of its
    // body.
    corpus.add("channel", "ready-largest-frame", ChannelInput(ready).raw(largest).bytes());
}

void controlSeeds(Corpus& corpus) {
    // Every message as its own encode() text, without the kind byte, followed by the hand-written
    // texts.
    for (const auto& [name, message] : controlMessages()) corpus.add("control", name, message.encode());
    for (const auto& [name, text] : kControlTexts) corpus.add("control", name, text);
}

void accountSeeds(Corpus& corpus) {
    // One key, base64 of 32 bytes of 0x07, shared by all three devices.
    const std::string key = base64Encode(repeated(0x07, 32));
    // The devices' timestamps cover a whole number, one with a fractional part, and zero.
    const AccountDevice mac{"9F1C2B7E-4D3A-4E8B-9C61-2A5F0D7E3B14", "Studio", AccountDevice::Platform::mac, "Mac", key,
                            1702345678123, true};
    const AccountDevice iphone{"viewer-1", "Anna\u2019s iPhone", AccountDevice::Platform::iphone, std::nullopt, key,
                               1702345678123.5, false};
    const AccountDevice ipad{"viewer-2", "iPad", AccountDevice::Platform::ipad, "iPad13,4", key, 0, true};
    // Users that vary the optional fields: a name or none, an email, an empty email, or none, and
    // the last field true, false or absent. One name mixes scripts and a multi-code-point emoji.
    const std::vector<std::pair<std::string, AccountUser>> users{
        {"named", {"u-1", "anna.berg@example.com", "Anna Berg", std::nullopt}},
        {"email", {"u-2", "anna.berg@example.com", std::nullopt, false}},
        {"relay", {"u-3", "x7@privaterelay.appleid.com", std::nullopt, true}},
        {"bare", {"u-4", std::nullopt, std::nullopt, std::nullopt}},
        {"unicode", {"u-5", "", "\u00df\u00e9 \xf0\x9f\x91\x8b\xf0\x9f\x8f\xbd. \u0131stanbul", true}},
    };
    // Each user gives two seeds, a snapshot with all three devices and the bare user record, so
    // five users give ten.
    for (const auto& [name, user] : users) {
        const AccountSnapshot snapshot{user, mac.id, {mac, iphone, ipad}};
        corpus.add("account", "snapshot-" + name, json::dump(snapshot.toJson()));
        corpus.add("account", "user-" + name, json::dump(user.toJson()));
    }
    // A snapshot with no devices. It is also reused inside the sign-in reply, the
    // token-plus-account shape the account fuzz target unpacks.
    const AccountSnapshot empty{users[0].second, mac.id, {}};
    corpus.add("account", "snapshot-no-devices", json::dump(empty.toJson()));
    corpus.add("account", "signin-reply",
               json::dump(json::Json{{"token", "tok_0123456789abcdef"}, {"account", empty.toJson()}}));
    // One seed per platform, named by the platform's raw value.
    for (const auto& device : {mac, iphone, ipad})
        corpus.add("account", "device-" + std::string(rawValue(device.platform)), json::dump(device.toJson()));
    // Accepted forms the encoder does not write: nulls for absent values, unknown keys.
    json::Json loose = AccountSnapshot{users[1].second, mac.id, {iphone}}.toJson();
    // Nulls for absent values, a whole number where a fractional one was written, and an unknown
    // top-level key.
    loose["user"]["name"] = nullptr;
    loose["devices"][0]["model"] = nullptr;
    loose["devices"][0]["lastSeen"] = 1702345678;
    loose["extra"] = json::Json::array({1, "two"});
    corpus.add("account", "snapshot-loose", json::dump(loose));
    json::Json otherPlatform = AccountSnapshot{users[0].second, mac.id, {iphone}}.toJson();
    // A platform text that none of the three device values use.
    otherPlatform["devices"][0]["platform"] = "watch";
    corpus.add("account", "snapshot-bad-platform", json::dump(otherPlatform));
}

// A daemon message: the 16-byte header, then the XML property list, as libplist writes it.
Bytes daemonPacket(plist_t root, std::uint32_t tag) {
    // Takes ownership of `root`, which is freed once it has been written as XML.
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    plist_free(root);
    Bytes out;
    const auto le32 = [&out](std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8) out.push_back(std::uint8_t(value >> shift));
    };
    // Four little-endian 32-bit words: the total length including the 16-byte header (a 300-byte
    // XML gives 316), then 1, 8 and the tag.
    le32(std::uint32_t(usbmux::kHeaderSize + length));
    le32(1);
    le32(8);
    le32(tag);
    out.insert(out.end(), xml, xml + length);
    // The XML buffer comes from libplist and goes back through plist_to_xml_free.
    plist_to_xml_free(xml);
    return out;
}

// A dict holding only MessageType; the caller owns it and fills in the rest.
plist_t message(const char* type) {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "MessageType", plist_new_string(type));
    return dict;
}

// An Attached message with its properties dictionary. A null serial leaves out both serial keys.
Bytes attached(std::uint64_t id, const char* connectionType, const char* serial) {
    plist_t dict = message("Attached");
    plist_dict_set_item(dict, "DeviceID", plist_new_uint(id));
    plist_t properties = plist_new_dict();
    plist_dict_set_item(properties, "ConnectionSpeed", plist_new_uint(480000000));
    plist_dict_set_item(properties, "ConnectionType", plist_new_string(connectionType));
    plist_dict_set_item(properties, "DeviceID", plist_new_uint(id));
    plist_dict_set_item(properties, "LocationID", plist_new_uint(336592896));
    plist_dict_set_item(properties, "ProductID", plist_new_uint(4776));
    if (serial) {
        plist_dict_set_item(properties, "SerialNumber", plist_new_string(serial));
        plist_dict_set_item(properties, "USBSerialNumber", plist_new_string(serial));
    }
    plist_dict_set_item(dict, "Properties", properties);
    return daemonPacket(dict, 0);
}

Bytes detached(std::uint64_t id) {
    plist_t dict = message("Detached");
    plist_dict_set_item(dict, "DeviceID", plist_new_uint(id));
    return daemonPacket(dict, 0);
}

// A Result reply carrying the caller's tag, so it can match the tag of a request.
Bytes result(std::uint64_t number, std::uint32_t tag) {
    plist_t dict = message("Result");
    plist_dict_set_item(dict, "Number", plist_new_uint(number));
    return daemonPacket(dict, tag);
}

void usbmuxSeeds(Corpus& corpus) {
    // The first byte of an input is the read size less one.
    const auto stream = [](std::uint8_t chunk, std::initializer_list<Bytes> packets) {
        // For example, chunk 255 gives 256-byte reads, 40 gives 41-byte reads, and 0 feeds one
        // byte at a time.
        Bytes out{chunk};
        for (const auto& packet : packets) out.insert(out.end(), packet.begin(), packet.end());
        return out;
    };
    const char* serial = "00008110-001A2B3C4D5E801E";
    corpus.add("usbmux", "attached", stream(255, {attached(3, "USB", serial)}));
    corpus.add("usbmux", "attached-no-serial", stream(255, {attached(4, "USB", nullptr)}));
    corpus.add("usbmux", "attached-network", stream(255, {attached(5, "Network", serial)}));
    corpus.add("usbmux", "detached", stream(255, {detached(3)}));
    corpus.add("usbmux", "listen-reply", stream(255, {result(0, usbmux::kListenTag)}));
    corpus.add("usbmux", "connect-refused", stream(255, {result(3, usbmux::kConnectTag)}));
    // Several packets read 41 bytes at a time, so the packets straddle reads.
    corpus.add("usbmux", "session", stream(40, {result(0, usbmux::kListenTag), attached(3, "USB", serial),
                                                attached(7, "Network", serial), detached(3)}));
    corpus.add("usbmux", "byte-by-byte", stream(0, {attached(3, "USB", serial), detached(3)}));
    // Packets this side writes itself, fed back in as if the daemon had sent them.
    corpus.add("usbmux", "requests", stream(255, {usbmux::listenPacket(), usbmux::connectPacket(3, usbmux::kDevicePort)}));

    // A message type outside Attached, Detached and Result; values of the wrong plist types; and
    // an array root in place of a dict.
    plist_t paired = message("Paired");
    plist_dict_set_item(paired, "DeviceID", plist_new_uint(3));
    corpus.add("usbmux", "paired", stream(255, {daemonPacket(paired, 0)}));
    plist_t wrongTypes = message("Attached");
    plist_dict_set_item(wrongTypes, "DeviceID", plist_new_string("3"));
    plist_dict_set_item(wrongTypes, "Properties", plist_new_string("USB"));
    corpus.add("usbmux", "wrong-types", stream(255, {daemonPacket(wrongTypes, 0)}));
    plist_t array = plist_new_array();
    plist_array_append_item(array, plist_new_string("Attached"));
    corpus.add("usbmux", "array-root", stream(255, {daemonPacket(array, 0)}));

    Bytes headerOnly = result(0, 1);
    // Cut down to the 16-byte header, with the length word set to 16: the low byte first, the
    // other three zero. That is a packet with an empty payload.
    headerOnly.resize(usbmux::kHeaderSize);
    headerOnly[0] = std::uint8_t(usbmux::kHeaderSize);
    headerOnly[1] = headerOnly[2] = headerOnly[3] = 0;
    corpus.add("usbmux", "empty-payload", stream(255, {headerOnly, detached(3)}));
    Bytes shortLength = headerOnly;
    // A length of 12, shorter than the header itself.
    shortLength[0] = 12;
    corpus.add("usbmux", "short-length", stream(255, {shortLength, attached(3, "USB", serial)}));
    Bytes longLength = headerOnly;
    const std::uint32_t pastBound = usbmux::kMaxPacketLength + 1;
    // kMaxPacketLength + 1, written little-endian into the length word.
    for (int i = 0; i < 4; ++i) longLength[std::size_t(i)] = std::uint8_t(pastBound >> (8 * i));
    corpus.add("usbmux", "long-length", stream(255, {longLength, detached(3)}));
}

}  // namespace

// Exits with 2 on bad usage and 1 on any failed seed. Every seed is built before Corpus::write
// runs, so a failure leaves the old corpus on disk untouched.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
        return 2;
    }
    Corpus corpus(argv[1]);
    channelSeeds(corpus);
    controlSeeds(corpus);
    accountSeeds(corpus);
    usbmuxSeeds(corpus);
    corpus.write();
    return 0;
}
