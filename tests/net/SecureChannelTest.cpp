/*
 * Tests SecureChannel, mostly in the host role, over an in-memory link on a manually turned queue,
 * so timers and deliveries run only when a test advances the queue. The HostChannel fixture
 * records every ready, packet and close, and plays the viewer with a ViewerScript. start sends the
 * host hello, deliver feeds bytes and runs the queue, and reachConfirming and reachReady step
 * through the handshake. Parameterised tables cover every handshake stage against every frame
 * kind, refused hellos, key-derivation mistakes and frame-length limits. Further tests cover
 * record counters, sealing, close reporting, ownership and pending-byte accounting, and the last
 * test runs both roles against each other.
 */
#include "net/SecureChannel.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <thread>

#include "base/Crypto.hpp"
#include "base/ManualQueue.hpp"
#include "net/ChannelFrame.hpp"
#include "net/ChannelKeys.hpp"
#include "support/links/MemoryLink.hpp"
#include "support/links/ViewerScript.hpp"

namespace brivel {

// Declared in namespace brivel, outside the anonymous namespace below. It writes the channel's
// sendCounter_ member directly, so a test can start near the 64-bit limit without sending that
// many records.
struct SecureChannelProbe {
    static void setSendCounter(SecureChannel& channel, std::uint64_t value) { channel.sendCounter_ = value; }
};

namespace {

using testing::MemoryLink;
using testing::parseFrames;
using testing::SentFrame;
using testing::ViewerScript;

const std::string kUnpaired = "This iPhone isn't paired with this Mac";

Bytes rawFrame(std::uint8_t kind, ByteView payload) { return testing::frameOf(kind, payload); }
// Builds only the four big-endian length bytes of a frame, with no kind byte and no body. This
// lets a test see how a length is judged before the rest of the frame arrives.
Bytes lengthOnly(std::uint32_t length) {
    Bytes bytes;
    appendBE32(bytes, length);
    return bytes;
}
// Joins several encoded frames into one delivery, as a stream socket may merge them.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A host channel on a virtual clock over an in-memory link; the test plays the viewer by hand.
class HostChannel : public ::testing::Test {
protected:
    void SetUp() override {
        channel = SecureChannel::make(SecureChannel::Role::host, link, queue);
        // The version set here is not what goes on the wire:
        // CompletesTheHandshakeAndConfirmsBothNames expects v 2 in the sent hello. The empty nonce
        // is also replaced by 32 bytes.
        channel->localHello = HostHello{7, "host-1", "Studio Mac", {}};
        // Counts every call, so a test can prove that a hello was never examined. It knows a key
        // only for the script's own pair ID.
        channel->lookupPSK = [this](const std::string& id) -> std::optional<Bytes> {
            ++lookups;
            if (id == viewer.pairID()) return pairingKey;
            return std::nullopt;
        };
        channel->onReady = [this](const SecureChannel::Ptr&) { ++readies; };
        channel->onPacket = [this](const SecureChannel::Ptr&, const SecureChannel::Packet& packet) {
            packets.push_back(packet);
        };
        channel->onClose = [this](const SecureChannel::Ptr&, const std::optional<std::string>& reason) {
            closes.push_back(reason);
        };
    }

    // A started channel holds itself until it ends, and a refused link lingers up to a second
    // for its Reject: end both, so nothing outlives the test.
    void TearDown() override {
        // Tests that dropped their reference and left channel null are skipped here.
        if (!channel) return;
        channel->close("Test over");
        // Advancing a whole second of virtual time lets the refused link's close timer run.
        // RefusedLinkClosesAfterOneSecondWhenTheWriteHangs shows that this timer fires at exactly
        // 1.0.
        queue->advance(1.0);
    }

    void start() {
        channel->start();
        queue->runUntilIdle();
    }
    // Feeds bytes as if the viewer sent them, then runs every queued task. So every callback the
    // bytes cause has already happened when deliver returns.
    void deliver(const Bytes& bytes) {
        link->receive(bytes);
        queue->runUntilIdle();
    }
    std::vector<SentFrame> sentFrames() const { return parseFrames(link->sentBytes()); }
    // Expects the host hello as the first frame and decodes it. The viewer script needs that
    // hello's nonce to derive the same keys as the host.
    HostHello sentHostHello() const {
        auto frames = sentFrames();
        EXPECT_FALSE(frames.empty());
        EXPECT_EQ(frames.at(0).kind, 0x10);
        return *decodeRecord<HostHello>(frames.at(0).payload);
    }
    // Hello exchanged, keys derived on both sides, the host's confirm on the wire.
    void reachConfirming() {
        start();
        viewer.takeHostHello(sentHostHello());
        deliver(viewer.hello());
    }
    void reachReady() {
        reachConfirming();
        deliver(viewer.confirm());
        ASSERT_TRUE(channel->isReady());
    }
    // The plaintexts of every sealed record the host sent, in order.
    std::vector<Bytes> hostPlaintexts() const {
        std::vector<Bytes> out;
        for (const auto& frame : sentFrames())
            if (frame.kind == 0x20) out.push_back(viewer.openHostRecord(frame.payload).value_or(Bytes{0xee}));
        return out;
    }
    std::optional<std::string> onlyClose() const {
        EXPECT_EQ(closes.size(), 1u);
        return closes.empty() ? std::optional<std::string>("<none>") : closes.front();
    }

    std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>("brivel.net");
    std::shared_ptr<MemoryLink> link = MemoryLink::make();
    Bytes pairingKey = Bytes(32, 0x42);
    ViewerScript viewer{pairingKey, "viewer-1", "Ana's iPhone"};
    SecureChannel::Ptr channel;
    int lookups = 0;
    int readies = 0;
    std::vector<SecureChannel::Packet> packets;
    std::vector<std::optional<std::string>> closes;
};

TEST_F(HostChannel, CompletesTheHandshakeAndConfirmsBothNames) {
    // Before any hello arrives, peerName falls back to a generic default.
    EXPECT_EQ(channel->peerName(), "iPhone");
    start();
    const HostHello hello = sentHostHello();
    EXPECT_EQ(hello.v, 2);  // whatever the local hello said
    EXPECT_EQ(hello.hostID, "host-1");
    EXPECT_EQ(hello.hostName, "Studio Mac");
    EXPECT_EQ(hello.nonce.size(), 32u);

    viewer.takeHostHello(hello);
    deliver(viewer.hello());
    EXPECT_EQ(channel->pairID(), "viewer-1");
    EXPECT_EQ(channel->peerName(), "Ana's iPhone");
    EXPECT_FALSE(channel->isReady());

    // The host confirms first, with counter 1, sealed under the host-to-viewer key.
    auto frames = sentFrames();
    ASSERT_EQ(frames.size(), 2u);
    ASSERT_EQ(frames[1].kind, 0x20);
    // The first eight payload bytes hold the big-endian record counter, which starts at 1 for the
    // host's confirm.
    EXPECT_EQ(readBE64(frames[1].payload.data()), 1u);
    EXPECT_EQ(hostPlaintexts().at(0), ControlMessage(ControlMessage::Confirm{"Studio Mac"}).encoded());

    // The name in the viewer's confirm replaces the hello's viewer name as both confirmedName and
    // peerName.
    deliver(viewer.confirm("Ana"));
    EXPECT_TRUE(channel->isReady());
    EXPECT_EQ(readies, 1);
    EXPECT_EQ(channel->confirmedName(), "Ana");
    EXPECT_EQ(channel->peerName(), "Ana");
    EXPECT_TRUE(closes.empty());

    // A ready channel never times out.
    queue->advance(100);
    EXPECT_TRUE(closes.empty());
}

// Both keys come from HKDF-SHA256 over the pairing key, with the host nonce followed by the viewer
// nonce as salt. They differ only in the direction tag of the info string, so each direction seals
// under its own key.
TEST_F(HostChannel, DerivesTheKeysFromHostNonceThenViewerNonce) {
    const Bytes hostNonce(32, 1), viewerNonce(32, 2);
    const auto keys = deriveChannelKeys(pairingKey, hostNonce, viewerNonce, "host-1", "viewer-1");
    const Bytes salt = concat({hostNonce, viewerNonce});
    EXPECT_EQ(keys.hostToViewer, crypto::hkdfSha256(pairingKey, salt, bytesOf("brivel/2/h2v/host-1/viewer-1"), 32));
    EXPECT_EQ(keys.viewerToHost, crypto::hkdfSha256(pairingKey, salt, bytesOf("brivel/2/v2h/host-1/viewer-1"), 32));
    EXPECT_NE(keys.hostToViewer, keys.viewerToHost);
}

// A viewer that derives its keys any other way cannot confirm.
struct KeyMistake {
    const char* name;
    bool swapSalt;
    const char* infoPairID;
};
// Failure messages name the case, not its bytes.
void PrintTo(const KeyMistake& c, std::ostream* out) { *out << c.name; }

class HostChannelKeyMistake : public HostChannel, public ::testing::WithParamInterface<KeyMistake> {};

TEST_P(HostChannelKeyMistake, MakesTheViewersConfirmFailToOpen) {
    viewer.swapSalt = GetParam().swapSalt;
    viewer.infoPairID = GetParam().infoPairID;
    reachConfirming();
    deliver(viewer.confirm());
    EXPECT_EQ(onlyClose(), "Could not decrypt (pairing key mismatch)");
    EXPECT_EQ(readies, 0);
}

INSTANTIATE_TEST_SUITE_P(, HostChannelKeyMistake,
                         ::testing::Values(KeyMistake{"SwappedSalt", true, ""},
                                           KeyMistake{"OtherPairIDInInfo", false, "viewer-2"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every stage against every frame kind: which reason ends the channel (none: it stays open).
enum class Stage { start, confirming, ready };
// One row of the table: the stage the handshake has reached, the frame that arrives next, and the
// expected close reason, or nullopt when the channel must stay open.
struct StageCase {
    const char* name;
    Stage stage;
    std::function<Bytes(ViewerScript&)> frame;
    std::optional<std::string> reason;
};
void PrintTo(const StageCase& c, std::ostream* out) { *out << c.name; }

// A well-formed host hello, which a host never accepts from its peer at any stage.
Bytes hostHelloFrame(ViewerScript&) {
    return rawFrame(0x10, bytesOf(json::dump(HostHello{2, "x", "y", Bytes(32, 1)}.toJson())));
}
Bytes viewerHelloFrame(ViewerScript& viewer) { return viewer.hello(); }
Bytes offerFrame(ViewerScript&) { return rawFrame(0x12, bytesOf("{}")); }
Bytes rejectFrame(ViewerScript&) { return rawFrame(0x13, bytesOf(R"({"reason":"Not now","code":"busy"})")); }
Bytes badRejectFrame(ViewerScript&) { return rawFrame(0x13, bytesOf("not json")); }
// Forty bytes is more than the 24-byte minimum of a record, so this record is judged by whether it
// opens, and it opens under no key.
Bytes garbageRecord(ViewerScript&) { return rawFrame(0x20, Bytes(40, 0x33)); }
Bytes pingRecord(ViewerScript& viewer) { return viewer.seal(ControlMessage(ControlMessage::Ping{1}).encoded()); }
Bytes unknownFrame(ViewerScript&) { return rawFrame(0x7f, bytesOf("x")); }
// Kind zero with an empty body, which the table expects to be refused like any unknown kind.
Bytes zeroKindFrame(ViewerScript&) { return rawFrame(0x00, {}); }

const std::string kUnexpected = "Unexpected handshake message";
const std::string kUndecryptable = "Could not decrypt (pairing key mismatch)";

class HostChannelStageMatrix : public HostChannel, public ::testing::WithParamInterface<StageCase> {};

TEST_P(HostChannelStageMatrix, EndsWithTheReasonOfTheTable) {
    const auto& param = GetParam();
    start();
    viewer.takeHostHello(sentHostHello());
    // Each stage is reached with the real handshake frames, so the frame under test arrives in
    // exactly that state.
    if (param.stage != Stage::start) deliver(viewer.hello());
    if (param.stage == Stage::ready) deliver(viewer.confirm());
    ASSERT_TRUE(closes.empty());

    deliver(param.frame(viewer));
    if (param.reason) {
        EXPECT_EQ(onlyClose(), param.reason);
        EXPECT_TRUE(channel->closed());
        EXPECT_FALSE(channel->isReady());
        // Reporting is not enough: the channel must also have ended the link.
        EXPECT_GE(link->closeCalls(), 1u);
    } else {
        EXPECT_TRUE(closes.empty());
    }
}

// Only two rows leave the channel open: a viewer hello at the start is the normal next step, and a
// ping once ready is normal traffic. A Reject ends the channel at any stage with the peer's
// reason, or with "Rejected" when its JSON cannot be read.
INSTANTIATE_TEST_SUITE_P(
    , HostChannelStageMatrix,
    ::testing::Values(
        StageCase{"Start_HostHello", Stage::start, hostHelloFrame, kUnexpected},
        StageCase{"Start_ViewerHello", Stage::start, viewerHelloFrame, std::nullopt},
        StageCase{"Start_PairingOffer", Stage::start, offerFrame, kUnexpected},
        StageCase{"Start_Reject", Stage::start, rejectFrame, "Not now"},
        StageCase{"Start_UndecodableReject", Stage::start, badRejectFrame, "Rejected"},
        StageCase{"Start_Sealed", Stage::start, garbageRecord, kUnexpected},
        StageCase{"Start_UnknownKind", Stage::start, unknownFrame, "Unknown frame"},
        StageCase{"Start_ZeroKind", Stage::start, zeroKindFrame, "Unknown frame"},
        StageCase{"Confirming_HostHello", Stage::confirming, hostHelloFrame, kUnexpected},
        StageCase{"Confirming_ViewerHello", Stage::confirming, viewerHelloFrame, kUnexpected},
        StageCase{"Confirming_PairingOffer", Stage::confirming, offerFrame, kUnexpected},
        StageCase{"Confirming_Reject", Stage::confirming, rejectFrame, "Not now"},
        StageCase{"Confirming_UndecryptableRecord", Stage::confirming, garbageRecord, kUndecryptable},
        StageCase{"Confirming_RecordThatIsNoConfirm", Stage::confirming, pingRecord, "Handshake not confirmed"},
        StageCase{"Confirming_UnknownKind", Stage::confirming, unknownFrame, "Unknown frame"},
        StageCase{"Ready_HostHello", Stage::ready, hostHelloFrame, kUnexpected},
        StageCase{"Ready_ViewerHello", Stage::ready, viewerHelloFrame, kUnexpected},
        StageCase{"Ready_PairingOffer", Stage::ready, offerFrame, kUnexpected},
        StageCase{"Ready_Reject", Stage::ready, rejectFrame, "Not now"},
        StageCase{"Ready_UndecodableReject", Stage::ready, badRejectFrame, "Rejected"},
        StageCase{"Ready_UndecryptableRecord", Stage::ready, garbageRecord, kUndecryptable},
        StageCase{"Ready_Ping", Stage::ready, pingRecord, std::nullopt},
        StageCase{"Ready_UnknownKind", Stage::ready, unknownFrame, "Unknown frame"}),
    [](const auto& info) { return std::string(info.param.name); });

// Hellos the host refuses: what goes to the viewer, and what the host reports to itself.
struct HelloCase {
    // localReason is what onClose reports. sent is the Reject the viewer must receive, or nullopt
    // when the hello is too malformed to be answered.
    const char* name;
    std::function<Bytes(ViewerScript&)> hello;
    std::string localReason;
    std::optional<Reject> sent;  // none: no Reject frame at all
};
void PrintTo(const HelloCase& c, std::ostream* out) { *out << c.name; }

class HostChannelRefusedHello : public HostChannel, public ::testing::WithParamInterface<HelloCase> {};

TEST_P(HostChannelRefusedHello, SendsTheRejectAndReportsTheLocalReason) {
    start();
    deliver(GetParam().hello(viewer));
    EXPECT_EQ(onlyClose(), GetParam().localReason);
    auto frames = sentFrames();
    // The host hello is frame one. A refused hello adds the Reject as frame two, or adds nothing.
    ASSERT_EQ(frames.size(), GetParam().sent ? 2u : 1u);
    if (GetParam().sent) {
        EXPECT_EQ(frames[1].kind, 0x13);
        const auto json = json::parse(stringOf(frames[1].payload));
        EXPECT_EQ(Reject::fromJson(json), *GetParam().sent);
        EXPECT_EQ(json.contains("code"), GetParam().sent->code.has_value());  // no "code": null
    }
    // A refused hello leaves the channel without a pair ID.
    EXPECT_EQ(channel->pairID(), std::nullopt);
}

// A lower and a higher version get the same update message. A hello with no pair ID gets the
// unpaired message without the "unpaired" code, while an unknown pair ID gets it with the code.
// Broken JSON, a missing viewer name or a fractional version are a bad hello and get no Reject at
// all; a fractional version does not count as an old one.
INSTANTIATE_TEST_SUITE_P(
    , HostChannelRefusedHello,
    ::testing::Values(
        HelloCase{"OldVersion", [](ViewerScript& v) { return v.hello(1); }, "Old version",
                  Reject{"Update Mirrova on both devices", std::nullopt}},
        HelloCase{"NewerVersion", [](ViewerScript& v) { return v.hello(3); }, "Old version",
                  Reject{"Update Mirrova on both devices", std::nullopt}},
        HelloCase{"NoPairingID", [](ViewerScript& v) { return v.helloWithoutPairID(); }, "Unknown iPhone",
                  Reject{kUnpaired, std::nullopt}},
        HelloCase{"UnknownPairingID",
                  [](ViewerScript&) { return ViewerScript(Bytes(32, 1), "stranger", "Bob").hello(); },
                  "Unknown iPhone", Reject{kUnpaired, "unpaired"}},
        HelloCase{"NotJson", [](ViewerScript&) { return rawFrame(0x11, bytesOf("{nope")); }, "Bad hello",
                  std::nullopt},
        HelloCase{"MissingViewerName",
                  [](ViewerScript&) { return rawFrame(0x11, bytesOf(R"({"v":2,"nonce":"AAAA"})")); }, "Bad hello",
                  std::nullopt},
        HelloCase{"FractionalVersion",
                  [](ViewerScript&) {
                      return rawFrame(0x11, bytesOf(R"({"v":2.5,"viewerName":"x","nonce":"AAAA"})"));
                  },
                  "Bad hello", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// With no lookup at all, the hello is refused like an unknown pair ID. The parsed hello is still
// kept, and its viewer name becomes peerName.
TEST_F(HostChannel, UnknownPairingWithoutLookupIsRefusedAsUnpaired) {
    channel->lookupPSK = nullptr;
    start();
    deliver(viewer.hello());
    EXPECT_EQ(onlyClose(), "Unknown iPhone");
    EXPECT_EQ(channel->viewerHello()->viewerName, "Ana's iPhone");
    EXPECT_EQ(channel->peerName(), "Ana's iPhone");
}

// A link that has already ended completes a send before returning and closes inside it: the
// channel still reports why it refused, and the Reject was handed over all the same.
TEST_F(HostChannel, RefusalKeepsItsReasonWhenTheLinkClosesInsideTheWrite) {
    start();
    // Together these make the link finish the Reject's write and report its own end synchronously,
    // inside the channel's write.
    link->completeSendsInline(true);
    link->reportCloseInline(true);
    deliver(viewer.hello(1));
    EXPECT_EQ(onlyClose(), "Old version");
    const auto frames = sentFrames();
    ASSERT_FALSE(frames.empty());
    // The Reject is the last frame written, so nothing follows it on the wire.
    EXPECT_EQ(frames.back().kind, std::uint8_t(FrameKind::reject));
}

TEST_F(HostChannel, RefusedLinkClosesWhenTheRejectIsWritten) {
    // Held completions let the test decide when the host hello and the Reject are reported
    // written.
    link->holdCompletions(true);
    start();
    link->completeSends();  // the host hello
    deliver(viewer.hello(1));
    EXPECT_EQ(link->closeCalls(), 0u);  // not before the frame is out
    std::weak_ptr<SecureChannel> weak = channel;
    channel.reset();
    EXPECT_TRUE(weak.expired());  // the link's closing does not depend on the channel
    // Completing the Reject's write is what closes the link, even though the channel is already
    // gone.
    link->completeSends();
    EXPECT_EQ(link->closeCalls(), 1u);
    // Lets the pending one-second timer run while the channel is gone.
    queue->advance(2);
}

TEST_F(HostChannel, RefusedLinkClosesAfterOneSecondWhenTheWriteHangs) {
    link->holdCompletions(true);
    start();
    deliver(viewer.hello(1));
    std::weak_ptr<SecureChannel> weak = channel;
    channel.reset();
    EXPECT_TRUE(weak.expired());
    // The link closes exactly one second of virtual time after the refusal, and not at 0.99.
    queue->advance(0.99);
    EXPECT_EQ(link->closeCalls(), 0u);
    queue->advance(0.01);
    EXPECT_EQ(link->closeCalls(), 1u);
    EXPECT_EQ(closes.size(), 1u);  // "Old version" only; the link's own end is not reported again
    link->completeSends();        // late completions still run, once
    EXPECT_EQ(link->heldCompletions(), 0u);
}

// Lengths are judged on the four length bytes alone, before the frame body arrives.
struct LengthCase {
    const char* name;
    bool ready;
    std::uint32_t length;
    bool refused;
};
void PrintTo(const LengthCase& c, std::ostream* out) { *out << c.name; }

class HostChannelFrameLength : public HostChannel, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(HostChannelFrameLength, IsDecidedOnTheLengthAlone) {
    if (GetParam().ready) {
        reachReady();
    } else {
        start();
    }
    deliver(lengthOnly(GetParam().length));
    if (GetParam().refused) {
        EXPECT_EQ(onlyClose(), "Bad frame");
    } else {
        EXPECT_TRUE(closes.empty());
        queue->advance(11);  // still waiting for the rest (and within the deadline)
        EXPECT_TRUE(closes.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(, HostChannelFrameLength,
                         ::testing::Values(LengthCase{"ZeroBeforeHandshake", false, 0, true},
                                           LengthCase{"LargestHandshakeFrame", false, 16383, false},
                                           LengthCase{"HandshakeFrameTooLong", false, 16384, true},
                                           LengthCase{"ZeroWhenReady", true, 0, true},
                                           LengthCase{"LargestRecordFrame", true, 63'999'999, false},
                                           LengthCase{"RecordFrameTooLong", true, 64'000'000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostChannel, HandlesFramesMergedIntoOneDeliveryInOrder) {
    start();
    viewer.takeHostHello(sentHostHello());
    const Bytes ping = ControlMessage(ControlMessage::Ping{2.5}).encoded();
    // Hello, confirm and a record after the handshake, all in one piece: the record's length
    // is judged after the confirm made the channel ready.
    deliver(concat({viewer.hello(), viewer.confirm(), viewer.seal(ping)}));
    EXPECT_EQ(readies, 1);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(std::get<ControlMessage>(packets[0]), ControlMessage(ControlMessage::Ping{2.5}));
}

TEST_F(HostChannel, HandlesAFrameDeliveredOneByteAtATime) {
    start();
    viewer.takeHostHello(sentHostHello());
    const Bytes stream = concat({viewer.hello(), viewer.confirm()});
    // Each byte is delivered without running the queue, so the channel must buffer a partial frame
    // across deliveries. readies stays zero until the queue runs.
    for (std::size_t i = 0; i < stream.size(); ++i) {
        EXPECT_EQ(readies, 0);
        link->receive(Bytes{stream[i]});
    }
    queue->runUntilIdle();
    EXPECT_EQ(readies, 1);
    EXPECT_TRUE(closes.empty());
}

TEST_F(HostChannel, HandlesNoFrameAfterAClosingOneInTheSameDelivery) {
    start();
    // The offer closes the channel; the valid hello behind it must not be looked at.
    deliver(concat({rawFrame(0x12, {}), viewer.hello()}));
    EXPECT_EQ(onlyClose(), kUnexpected);
    // No key lookup happened, which proves the hello behind the offer was never parsed.
    EXPECT_EQ(lookups, 0);
    EXPECT_EQ(sentFrames().size(), 1u);  // the host hello, no confirm
}

TEST_F(HostChannel, ParsesNothingAfterARejectInTheSameDelivery) {
    start();
    // The old-version hello is refused first. The unknown frame behind it would give a different
    // reason, and onlyClose proves it was not read.
    deliver(concat({viewer.hello(1), rawFrame(0x7f, {})}));
    EXPECT_EQ(onlyClose(), "Old version");
    // Even a valid hello delivered after the refusal is ignored: the lookup count stays at zero.
    deliver(viewer.hello());
    EXPECT_EQ(lookups, 0);
}

TEST_F(HostChannel, FirstRecordCountersAndNonces) {
    // The 12-byte nonce is four zero bytes followed by the 64-bit counter in big-endian.
    EXPECT_EQ(recordNonce(1), (std::array<std::uint8_t, 12>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(recordNonce(0x0102030405060708), (std::array<std::uint8_t, 12>{0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
    reachReady();
    channel->send(ControlMessage(ControlMessage::Pong{3}));
    queue->runUntilIdle();
    auto frames = sentFrames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(readBE64(frames[1].payload.data()), 1u);  // the confirm
    // The first record after the handshake takes counter 2, because the host's confirm used 1.
    // sendCounter reports the last counter used.
    EXPECT_EQ(readBE64(frames[2].payload.data()), 2u);
    EXPECT_EQ(channel->sendCounter(), 2u);
}

// Counters only have to rise: jumps such as 3 then 5 are accepted, and recvCounter keeps the
// highest accepted value. A repeat of 5 is refused as undecryptable and hands on no packet.
TEST_F(HostChannel, AcceptsCounterGapsAndRefusesRepeats) {
    reachReady();
    const Bytes stop = ControlMessage(ControlMessage::Stop{}).encoded();
    deliver(viewer.sealedFrameAt(3, stop));
    deliver(viewer.sealedFrameAt(5, stop));
    EXPECT_EQ(packets.size(), 2u);
    EXPECT_EQ(channel->recvCounter(), 5u);
    deliver(viewer.sealedFrameAt(5, stop));
    EXPECT_EQ(onlyClose(), kUndecryptable);
    EXPECT_EQ(packets.size(), 2u);
}

TEST_F(HostChannel, RefusesAnOlderCounter) {
    reachReady();
    const Bytes stop = ControlMessage(ControlMessage::Stop{}).encoded();
    deliver(viewer.sealedFrameAt(5, stop));
    // An older counter, 4 after 5, is refused just like a repeat.
    deliver(viewer.sealedFrameAt(4, stop));
    EXPECT_EQ(onlyClose(), kUndecryptable);
}

TEST_F(HostChannel, AFlippedTagBitClosesAndLeavesTheCounter) {
    reachReady();
    const std::uint64_t before = channel->recvCounter();
    Bytes frame = viewer.sealedFrameAt(9, ControlMessage(ControlMessage::Stop{}).encoded());
    // Flips a bit in the record's last byte, which lies in the authentication tag. A failed record
    // must not advance the receive counter.
    frame.back() ^= 0x01;
    deliver(frame);
    EXPECT_EQ(onlyClose(), kUndecryptable);
    EXPECT_EQ(channel->recvCounter(), before);
    EXPECT_TRUE(packets.empty());
}

TEST_F(HostChannel, ShortBodiesCloseAndAnEmptyPlaintextIsIgnored) {
    reachReady();
    // 24 bytes is the eight-byte counter plus the 16-byte tag, with no ciphertext. It opens, moves
    // the counter to 2 and yields no packet. One byte less is below that minimum and closes the
    // channel.
    deliver(rawFrame(0x20, viewer.sealAt(2, {})));  // 24 bytes, opens to nothing
    EXPECT_TRUE(closes.empty());
    EXPECT_TRUE(packets.empty());
    EXPECT_EQ(channel->recvCounter(), 2u);
    Bytes shortBody = viewer.sealAt(3, {});
    shortBody.pop_back();
    deliver(rawFrame(0x20, shortBody));  // 23 bytes
    EXPECT_EQ(onlyClose(), kUndecryptable);
}

TEST_F(HostChannel, HandsEveryDecodablePayloadOnAndDropsTheRest) {
    reachReady();
    const VideoFrame video{true, 123456, Bytes{0, 0, 0, 1, 0x65, 9}};
    const AudioPacket audio{777, Bytes{1, 2, 3}};
    Bytes badJson{0x01};
    for (char c : std::string("{\"ping\":")) badJson.push_back(std::uint8_t(c));
    const std::vector<Bytes> plaintexts{
        video.encoded(),
        badJson,                                                     // dropped
        ControlMessage(ControlMessage::Confirm{"again"}).encoded(),  // handed on like any message
        Bytes{0x02, 0x01},                                           // video too short: dropped
        Bytes{0x09, 1, 2},                                           // unknown kind: dropped
        audio.encoded(),
        bytesOf("\x01{\"ping\":{\"t\":1},\"pong\":{\"t\":1}}"),  // two kinds: dropped
    };
    for (const auto& plaintext : plaintexts) deliver(viewer.seal(plaintext));
    EXPECT_TRUE(closes.empty());
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(std::get<VideoFrame>(packets[0]), video);
    EXPECT_EQ(std::get<ControlMessage>(packets[1]), ControlMessage(ControlMessage::Confirm{"again"}));
    EXPECT_EQ(std::get<AudioPacket>(packets[2]), audio);
    EXPECT_EQ(channel->confirmedName(), "Ana's iPhone");  // a later confirm renames nothing
}

// Each record costs 29 bytes more than its plaintext: four length bytes and one kind byte of
// framing, plus the 24 bytes an empty plaintext seals to (eight for the counter and 16 for the
// tag).
TEST_F(HostChannel, SealsEachSendPathAsItsPayloadEncoding) {
    reachReady();
    const VideoFrame video{false, 42, Bytes(3000, 0xab)};
    const AudioPacket audio{43, Bytes{5, 6}};
    const ControlMessage ended(ControlMessage::Ended{"Ended on the Mac"});
    channel->send(video);
    channel->send(audio);
    channel->send(ended);
    queue->runUntilIdle();
    auto plaintexts = hostPlaintexts();
    // The handshake's confirm comes first, then the three sends in order.
    ASSERT_EQ(plaintexts.size(), 4u);
    EXPECT_EQ(plaintexts[1], video.encoded());
    EXPECT_EQ(plaintexts[2], audio.encoded());
    EXPECT_EQ(plaintexts[3], ended.encoded());
    // 29 bytes more than the plaintext on the wire.
    EXPECT_EQ(link->sends().back().size(), ended.encoded().size() + 29);
}

TEST_F(HostChannel, SealsAMovedVideoFrameAsTheSameRecord) {
    reachReady();
    // Data that ends before, inside and after the head's lead-in, and a large frame.
    const std::vector<std::size_t> sizes{0, 1, 245, 246, 247, 3000, 70000};
    std::vector<VideoFrame> frames;
    for (const std::size_t size : sizes) {
        Bytes data(size);
        for (std::size_t i = 0; i < size; ++i) data[i] = std::uint8_t(i * 7 + size);
        frames.push_back(VideoFrame{size % 2 == 0, size, std::move(data)});
    }
    // Counting link sends from this point separates the video frames from the handshake's writes.
    const std::size_t sendsBefore = link->sends().size();
    for (const VideoFrame& frame : frames) channel->send(VideoFrame(frame));
    queue->runUntilIdle();
    const auto plaintexts = hostPlaintexts();
    ASSERT_EQ(plaintexts.size(), 1 + sizes.size());
    ASSERT_EQ(link->sends().size(), sendsBefore + sizes.size());  // one link send per frame
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(plaintexts[1 + i], frames[i].encoded()) << sizes[i];
        EXPECT_EQ(link->sends()[sendsBefore + i].size(), frames[i].encoded().size() + 29) << sizes[i];
    }
    // Every send was reported complete once the queue ran, so nothing is left pending.
    EXPECT_EQ(channel->pendingBytes(), 0u);
    EXPECT_TRUE(closes.empty());
}

// Sends before the channel is ready are dropped, not kept for later. After the handshake only the
// confirm is on the wire, and a send after close adds nothing.
TEST_F(HostChannel, DropsSendsBeforeTheHandshakeAndAfterTheEnd) {
    start();
    channel->send(ControlMessage(ControlMessage::Stop{}));
    viewer.takeHostHello(sentHostHello());
    deliver(viewer.hello());
    channel->send(ControlMessage(ControlMessage::Stop{}));  // confirming: still not ready
    deliver(viewer.confirm());
    EXPECT_EQ(hostPlaintexts().size(), 1u);  // the confirm only: nothing was kept for later
    channel->close("done");
    channel->send(ControlMessage(ControlMessage::Stop{}));
    queue->runUntilIdle();
    EXPECT_EQ(hostPlaintexts().size(), 1u);
}

TEST_F(HostChannel, EncodingFailuresSendNothing) {
    reachReady();
    // A NaN ping cannot be encoded. The send is dropped without sealing a record and without
    // closing the channel.
    channel->send(ControlMessage(ControlMessage::Ping{std::numeric_limits<double>::quiet_NaN()}));
    queue->runUntilIdle();
    EXPECT_EQ(hostPlaintexts().size(), 1u);
    EXPECT_TRUE(closes.empty());
}

TEST_F(HostChannel, ClosesWhenTheSendCounterIsUsedUp) {
    reachReady();
    // Starting at max - 1, the next record takes the largest counter, max itself. Another send
    // would need a counter that wraps to 0, so the channel sends nothing and closes.
    SecureChannelProbe::setSendCounter(*channel, std::numeric_limits<std::uint64_t>::max() - 1);
    channel->send(ControlMessage(ControlMessage::Stop{}));
    queue->runUntilIdle();
    auto frames = sentFrames();
    EXPECT_EQ(readBE64(frames.back().payload.data()), std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(closes.empty());
    channel->send(ControlMessage(ControlMessage::Stop{}));
    queue->runUntilIdle();
    EXPECT_EQ(sentFrames().size(), frames.size());  // never wraps to a used counter
    EXPECT_EQ(onlyClose(), "Record counter exhausted");
}

// A payload fits a frame up to max32 - 1 bytes. A plaintext of max32 - 25 bytes seals to max32 - 1
// and fits, while max32 - 24 would seal to max32 and does not. SIZE_MAX must be refused rather
// than wrapping around when 24 is added.
TEST(ChannelFrame, RefusesPayloadsWhoseLengthWouldNotFit) {
    constexpr std::size_t max32 = std::numeric_limits<std::uint32_t>::max();
    EXPECT_TRUE(payloadFitsFrame(max32 - 1));  // N = 2^32 - 1
    EXPECT_FALSE(payloadFitsFrame(max32));
    EXPECT_TRUE(plaintextFitsRecord(max32 - 25));
    EXPECT_FALSE(plaintextFitsRecord(max32 - 24));
    EXPECT_FALSE(plaintextFitsRecord(std::numeric_limits<std::size_t>::max()));
}

TEST_F(HostChannel, CutsTheConfirmedNameToSixtyFourCharactersAsSeen) {
    // Each "é" is two code points (e + combining acute), each family emoji seven; both one
    // character on screen.
    std::string decomposed, families;
    for (int i = 0; i < 70; ++i) decomposed += "e\xcc\x81";
    for (int i = 0; i < 70; ++i) families += "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7";
    reachConfirming();
    deliver(viewer.confirm(decomposed));
    // Each decomposed character is three bytes, so 64 characters seen on screen are 64 * 3 = 192
    // bytes. Cutting by code points would keep fewer characters.
    EXPECT_EQ(channel->confirmedName(), decomposed.substr(0, 64 * 3));
    EXPECT_EQ(channel->peerName(), decomposed.substr(0, 64 * 3));

    auto second = MemoryLink::make();
    // A second channel on its own link shares the queue, the lookup and the local hello. It checks
    // the family case apart from the first channel's name.
    auto other = SecureChannel::make(SecureChannel::Role::host, second, queue);
    other->localHello = channel->localHello;
    other->lookupPSK = channel->lookupPSK;
    other->start();
    queue->runUntilIdle();
    ViewerScript script(pairingKey, "viewer-1", "x");
    script.takeHostHello(*decodeRecord<HostHello>(parseFrames(second->sentBytes()).at(0).payload));
    second->receive(concat({script.hello(), script.confirm(families)}));
    queue->runUntilIdle();
    // Each family sequence is 18 bytes, so 64 of them are 1152 bytes.
    EXPECT_EQ(other->confirmedName(), families.substr(0, 64 * 18));
    // The second channel's handshake leaves the first channel's name unchanged.
    EXPECT_EQ(channel->confirmedName()->size(), 64u * 3);
    other->close(std::nullopt);
    queue->runUntilIdle();
}

// The 12-second handshake deadline runs from start. A hello at 6 s does not push it back, so the
// close comes at 6 + 6 = 12 s, and not at 11.99.
TEST_F(HostChannel, TimesOutTwelveSecondsAfterStart) {
    start();
    viewer.takeHostHello(sentHostHello());
    queue->advance(6);
    deliver(viewer.hello());  // the key is found: the deadline is not re-armed
    queue->advance(5.99);
    EXPECT_TRUE(closes.empty());
    queue->advance(0.01);
    EXPECT_EQ(onlyClose(), "Handshake timed out");
}

// The first close wins. A second close and a later link failure report nothing more, and the link
// is closed only once.
TEST_F(HostChannel, ReportsExactlyOneCloseWithTheFirstReason) {
    reachReady();
    channel->close("Moved to Wi-Fi");
    channel->close("second");
    queue->runUntilIdle();
    link->fail("late failure");
    queue->runUntilIdle();
    EXPECT_EQ(onlyClose(), "Moved to Wi-Fi");
    EXPECT_FALSE(channel->isReady());
    EXPECT_EQ(link->closeCalls(), 1u);
}

TEST_F(HostChannel, KeepsItsReasonWhenTheLinkReportsItsEndInsideClose) {
    // The link reports its end from inside close, yet the reported reason must still be the
    // channel's own.
    link->reportCloseInline(true);
    reachReady();
    channel->close("Ended on the Mac");
    queue->runUntilIdle();
    EXPECT_EQ(onlyClose(), "Ended on the Mac");
    EXPECT_TRUE(link->closeReported());
}

TEST_F(HostChannel, KeepsItsReasonForItsOwnDecisionsWithAnInlineClosingLink) {
    // The same holds when the channel decides to close by itself, here on an unknown frame.
    link->reportCloseInline(true);
    start();
    deliver(rawFrame(0x7f, {}));
    EXPECT_EQ(onlyClose(), "Unknown frame");
}

TEST_F(HostChannel, ReportsTheLinksEnd) {
    reachReady();
    link->fail("Connection reset by peer");
    queue->runUntilIdle();
    EXPECT_EQ(onlyClose(), "Connection reset by peer");
}

TEST_F(HostChannel, ReportsAnOrderlyLinkEndAsDisconnected) {
    start();
    // A link end with no error text is reported as "Disconnected".
    link->fail(std::nullopt);
    queue->runUntilIdle();
    EXPECT_EQ(onlyClose(), "Disconnected");
}

TEST_F(HostChannel, ALinkClosedBeforeStartIsReportedOnce) {
    // A link closed before start still gives exactly one close, no ready report from the link, and
    // no later timeout, even after 20 s.
    link->close();
    start();
    queue->advance(20);
    EXPECT_EQ(onlyClose(), "Disconnected");
    EXPECT_FALSE(link->readyReported());
}

TEST_F(HostChannel, StartAfterCloseDoesNothing) {
    // Closing before start makes start do nothing: the link is never started and no timeout fires.
    channel->close("never mind");
    queue->runUntilIdle();
    start();
    queue->advance(20);
    EXPECT_EQ(onlyClose(), "never mind");
    EXPECT_FALSE(link->started());
}

TEST_F(HostChannel, LivesOnItsOwnUntilItEnds) {
    // With no outside reference, the started channel survives until its 12 s timeout closes it,
    // and only then is it freed.
    start();
    std::weak_ptr<SecureChannel> weak = channel;
    channel.reset();
    EXPECT_FALSE(weak.expired());
    queue->advance(12);
    EXPECT_EQ(onlyClose(), "Handshake timed out");
    EXPECT_TRUE(weak.expired());
}

TEST_F(HostChannel, CountsQueuedBytesUntilTheLinkReportsThemSent) {
    reachReady();
    link->holdCompletions(true);
    const std::size_t before = channel->pendingBytes();
    const AudioPacket packet{1, Bytes(100, 7)};
    channel->send(packet);
    channel->send(packet);
    queue->runUntilIdle();
    // pendingBytes counts whole frames as handed to the link, the 29 bytes of overhead included.
    const std::size_t frameSize = packet.encoded().size() + 29;
    EXPECT_EQ(channel->pendingBytes(), before + 2 * frameSize);

    // Completions may come from any thread.
    std::thread completer([this] { link->completeSends(1); });
    completer.join();
    // completeSends(1) reports one frame written, so one frame is still pending.
    EXPECT_EQ(channel->pendingBytes(), before + frameSize);
    std::thread([this] { link->completeSends(); }).join();
    EXPECT_EQ(channel->pendingBytes(), before);
}

TEST_F(HostChannel, PendingBytesStartAtZeroAndReturnThere) {
    EXPECT_EQ(channel->pendingBytes(), 0u);
    reachReady();
    EXPECT_EQ(channel->pendingBytes(), 0u);  // hello and confirm were reported sent
}

// Two channels in the two roles over an in-memory pair: the viewer role interoperates.
TEST(SecureChannelRoles, HostAndViewerReachReadyAndExchangeRecords) {
    // Both channels share one manual queue, so a single runUntilIdle carries the whole handshake
    // across the paired links. Each side finds the key by the other side's ID: the host by pair
    // ID, the viewer by host ID.
    auto queue = std::make_shared<ManualQueue>("brivel.net");
    auto [hostLink, viewerLink] = MemoryLink::makePair();
    const Bytes key = crypto::randomBytes(32);
    auto host = SecureChannel::make(SecureChannel::Role::host, hostLink, queue);
    host->localHello = HostHello{2, "host-9", "Desk", {}};
    host->lookupPSK = [key](const std::string& id) -> std::optional<Bytes> {
        return id == "phone-3" ? std::optional(key) : std::nullopt;
    };
    auto viewer = SecureChannel::make(SecureChannel::Role::viewer, viewerLink, queue);
    viewer->localViewerHello = ViewerHello{2, "phone-3", "Pocket", {}};
    viewer->lookupPSK = [key](const std::string& id) -> std::optional<Bytes> {
        return id == "host-9" ? std::optional(key) : std::nullopt;
    };
    std::vector<SecureChannel::Packet> atHost, atViewer;
    host->onPacket = [&](const SecureChannel::Ptr&, const SecureChannel::Packet& p) { atHost.push_back(p); };
    viewer->onPacket = [&](const SecureChannel::Ptr&, const SecureChannel::Packet& p) { atViewer.push_back(p); };
    host->start();
    viewer->start();
    queue->runUntilIdle();
    ASSERT_TRUE(host->isReady());
    ASSERT_TRUE(viewer->isReady());
    EXPECT_EQ(host->peerName(), "Pocket");
    EXPECT_EQ(viewer->peerName(), "Desk");

    viewer->send(ControlMessage(ControlMessage::Start{SessionMode::control, 7u, TransportKind::lan, true}));
    host->send(VideoFrame{true, 9, Bytes(70000, 3)});
    queue->runUntilIdle();
    ASSERT_EQ(atHost.size(), 1u);
    ASSERT_EQ(atViewer.size(), 1u);
    EXPECT_EQ(std::get<VideoFrame>(atViewer[0]).data.size(), 70000u);

    std::optional<std::string> viewerEnd;
    viewer->onClose = [&](const SecureChannel::Ptr&, const std::optional<std::string>& reason) { viewerEnd = reason; };
    host->close("Ended on the Mac");
    queue->runUntilIdle();
    // The viewer sees only the end of the link, so it reports "Disconnected" instead of the host's
    // reason.
    EXPECT_EQ(viewerEnd, "Disconnected");
}

}  // namespace
}  // namespace brivel
