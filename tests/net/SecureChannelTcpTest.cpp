/*
 * Runs host and viewer secure channels over real loopback TCP connections, each side on its own
 * thread queue. The fixture owns the listener, both event recorders and every channel it starts,
 * and its teardown ends all of those channels before the recorders are destroyed. One test streams
 * large video both ways and checks content, order, pending bytes and close reasons. A derived
 * fixture instead plays the viewer by hand over a raw socket with a scripted handshake, to see how
 * the host handles an orderly half-close, a reset and a viewer it has no key for.
 */
#include <gtest/gtest.h>

#include "base/Crypto.hpp"
#include "net/SecureChannel.hpp"
#include "support/links/ChannelEvents.hpp"
#include "support/links/Loopback.hpp"
#include "support/links/ViewerScript.hpp"

namespace brivel {
namespace {

using namespace std::chrono_literals;
using testing::ChannelEvents;
using testing::LoopbackListener;
using testing::RawClient;
using testing::ViewerScript;

// Fifty megabytes each way take a while under the sanitizers.
constexpr auto kPatience = 60s;

// Gives deterministic bytes that differ by seed and by position. i * 7 alone repeats every 256
// bytes; the i >> 12 term shifts the values every 4096 bytes, so blocks swapped across those
// boundaries inside a one-megabyte frame still compare unequal.
Bytes pattern(std::size_t size, int seed) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = std::uint8_t(seed * 31 + i * 7 + (i >> 12));
    return data;
}

class ChannelOverTcp : public ::testing::Test {
protected:
    // Channels live on their own until they end: end them before their recorders go.
    void TearDown() override {
        // Closing comes first, because waitAllClosed can only succeed once every channel has
        // reported its end to its recorder.
        for (const auto& channel : channels) channel->close("Test over");
        for (auto* events : {&hostEvents, &viewerEvents}) EXPECT_TRUE(events->waitAllClosed());
        // Let the queues finish their turn, so the last references go here and not on a queue.
        testing::runOn(hostQueue, [] {});
        testing::runOn(viewerQueue, [] {});
        channels.clear();
    }
    // Keeps each channel for teardown to close, and returns it unchanged so calls can be chained.
    SecureChannel::Ptr track(SecureChannel::Ptr channel) {
        channels.push_back(channel);
        return channel;
    }

    // Takes the next incoming connection from the listener and wraps it as a host channel on the
    // host queue. The channel gets the pairing key and its recorder before start, so no event of
    // the handshake can be missed.
    SecureChannel::Ptr acceptHost() {
        auto link = listener.accept();
        auto host = track(SecureChannel::make(SecureChannel::Role::host, link, hostQueue));
        testing::playTestPair(*host, pairingKey);
        hostEvents.attach(*host);
        host->start();
        return host;
    }

    Bytes pairingKey = crypto::randomBytes(32);
    QueuePtr hostQueue = makeThreadQueue("brivel.net");
    QueuePtr viewerQueue = makeThreadQueue("viewer");
    LoopbackListener listener{hostQueue};
    ChannelEvents hostEvents;
    ChannelEvents viewerEvents;
    std::vector<SecureChannel::Ptr> channels;
};

TEST_F(ChannelOverTcp, CarriesFiftyMegabytesOfVideoEachWayIntactAndInOrder) {
    // Connecting first gives listener.accept inside acceptHost a connection to take.
    auto viewerLink = testing::connectLink(viewerQueue, listener.port());
    auto host = acceptHost();
    auto viewer = track(SecureChannel::make(SecureChannel::Role::viewer, viewerLink, viewerQueue));
    testing::playTestPair(*viewer, pairingKey);
    viewerEvents.attach(*viewer);
    viewer->start();
    ASSERT_TRUE(hostEvents.waitFor([](const auto& s) { return s.ready == 1; }, kPatience));
    ASSERT_TRUE(viewerEvents.waitFor([](const auto& s) { return s.ready == 1; }, kPatience));

    // Sends fifty frames of 1 << 20 bytes each way. Host frames 0, 10, 20, 30 and 40 are
    // keyframes.
    constexpr int kFrames = 50;
    constexpr std::size_t kFrameSize = 1 << 20;
    // Both directions are queued in the same loop, so each channel sends and receives at the same
    // time rather than one direction after the other.
    for (int i = 0; i < kFrames; ++i) {
        host->send(VideoFrame{i % 10 == 0, std::uint64_t(i), pattern(kFrameSize, i)});
        viewer->send(VideoFrame{false, std::uint64_t(1000 + i), pattern(kFrameSize, 1000 + i)});
    }
    ASSERT_TRUE(viewerEvents.waitFor([](const auto& s) { return s.packets.size() == kFrames; }, kPatience));
    ASSERT_TRUE(hostEvents.waitFor([](const auto& s) { return s.packets.size() == kFrames; }, kPatience));

    const auto atViewer = viewerEvents.snapshot().packets;
    const auto atHost = hostEvents.snapshot().packets;
    // Packets must arrive in send order: index i holds pts i on the way down and pts 1000 + i on
    // the way up.
    for (int i = 0; i < kFrames; ++i) {
        const auto& down = std::get<VideoFrame>(atViewer[i]);
        EXPECT_EQ(down.pts, std::uint64_t(i));
        EXPECT_EQ(down.keyframe, i % 10 == 0);
        EXPECT_TRUE(down.data == pattern(kFrameSize, i)) << "frame " << i << " to the viewer";
        const auto& up = std::get<VideoFrame>(atHost[i]);
        EXPECT_EQ(up.pts, std::uint64_t(1000 + i));
        EXPECT_TRUE(up.data == pattern(kFrameSize, 1000 + i)) << "frame " << i << " to the host";
    }
    // Everything the link took has been reported sent; the reports come through the host's queue,
    // which no recorder watches, so turn it until they are in.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (host->pendingBytes() != 0 && std::chrono::steady_clock::now() < deadline)
        ASSERT_TRUE(testing::drain(*hostQueue));
    EXPECT_EQ(host->pendingBytes(), 0u);

    // The host reports its own reason. The viewer sees only the end of the connection and reports
    // the generic "Disconnected".
    host->close("Ended on the Mac");
    ASSERT_TRUE(viewerEvents.waitFor([](const auto& s) { return !s.closes.empty(); }, kPatience));
    ASSERT_TRUE(hostEvents.waitFor([](const auto& s) { return !s.closes.empty(); }, kPatience));
    EXPECT_EQ(hostEvents.snapshot().closes, (std::vector<std::optional<std::string>>{"Ended on the Mac"}));
    EXPECT_EQ(viewerEvents.snapshot().closes, (std::vector<std::optional<std::string>>{"Disconnected"}));
}

// A viewer played by hand over a plain socket: handshake, then whatever the test wants.
class HandPlayedViewer : public ChannelOverTcp {
protected:
    // Plays the handshake in the order the host expects. It reads the host hello (kind 0x10),
    // answers with the viewer hello and the confirm in a single write, then reads the host's
    // sealed confirm (kind 0x20) and checks that it opens under the script's keys. A test body
    // runs only after the host has reported ready.
    void SetUp() override {
        client = std::make_unique<RawClient>(listener.port());
        host = acceptHost();
        auto hello = client->readFrame();
        ASSERT_TRUE(hello);
        ASSERT_EQ(hello->first, 0x10);
        script.takeHostHello(*decodeRecord<HostHello>(hello->second));
        Bytes opening = script.hello();
        const Bytes confirm = script.confirm();
        opening.insert(opening.end(), confirm.begin(), confirm.end());
        client->sendAll(opening);
        auto hostConfirm = client->readFrame();
        ASSERT_TRUE(hostConfirm);
        ASSERT_EQ(hostConfirm->first, 0x20);
        ASSERT_TRUE(script.openHostRecord(hostConfirm->second));
        ASSERT_TRUE(hostEvents.waitFor([](const auto& s) { return s.ready == 1; }, kPatience));
    }

    // Uses the fixture's pairingKey, which is declared in ChannelOverTcp and so is already
    // initialised here.
    ViewerScript script{pairingKey, "viewer-1", "Ana's iPhone"};
    std::unique_ptr<RawClient> client;
    SecureChannel::Ptr host;
};

TEST_F(HandPlayedViewer, DataThenTheViewersOrderlyEndArriveInOrder) {
    // Sends one sealed Stop record and then half-closes. The host must hand the record on before
    // it reports the orderly end as "Disconnected".
    client->sendAll(script.seal(ControlMessage(ControlMessage::Stop{}).encoded()));
    client->shutdownWrite();
    ASSERT_TRUE(hostEvents.waitFor([](const auto& s) { return !s.closes.empty(); }, kPatience));
    const auto state = hostEvents.snapshot();
    ASSERT_EQ(state.packets.size(), 1u);
    EXPECT_EQ(std::get<ControlMessage>(state.packets[0]), ControlMessage(ControlMessage::Stop{}));
    EXPECT_EQ(state.closes, (std::vector<std::optional<std::string>>{"Disconnected"}));
}

TEST_F(HandPlayedViewer, AResetEndsTheChannelWithTheLinksReason) {
    // Aborts the socket, so the host's close reason is the link's error text instead of
    // "Disconnected".
    client->reset();
    ASSERT_TRUE(hostEvents.waitFor([](const auto& s) { return !s.closes.empty(); }, kPatience));
    EXPECT_EQ(hostEvents.snapshot().closes, (std::vector<std::optional<std::string>>{"Connection reset by peer"}));
}

TEST_F(HandPlayedViewer, ARefusedViewerReadsTheRejectBeforeTheEnd) {
    // A second connection on the same listener. Its channel gets only a local hello and no key
    // lookup, so it refuses the stranger's hello as unknown.
    RawClient stranger(listener.port());
    ChannelEvents events;
    auto link = listener.accept();
    auto channel = SecureChannel::make(SecureChannel::Role::host, link, hostQueue);
    channel->localHello = HostHello{2, "host-1", "Studio Mac", {}};
    events.attach(*channel);
    channel->start();
    // Dropping both references checks that the started channel keeps itself and its link alive
    // long enough to write the Reject and end the connection.
    channel.reset();
    link.reset();
    ASSERT_TRUE(stranger.readFrame());  // host hello
    stranger.sendAll(ViewerScript(Bytes(32, 1), "stranger", "Bob").hello());
    auto reject = stranger.readFrame();
    ASSERT_TRUE(reject);
    EXPECT_EQ(reject->first, 0x13);
    EXPECT_EQ(decodeRecord<Reject>(reject->second), (Reject{"This iPhone isn't paired with this Mac", "unpaired"}));
    EXPECT_TRUE(stranger.sawEnd());
    ASSERT_TRUE(events.waitFor([](const auto& s) { return !s.closes.empty(); }, kPatience));
    EXPECT_EQ(events.snapshot().closes, (std::vector<std::optional<std::string>>{"Unknown iPhone"}));
}

}  // namespace
}  // namespace brivel
