// The viewer of a relay room changes while the host still has a video backlog for the one
// before: the loopback relay (slowed so that the backlog waits in the host's relay socket), the
// relay host on a real relay socket, and host and viewer secure channels on both ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "base/Locked.hpp"
#include "net/ChannelFrame.hpp"
#include "net/HandshakeRecords.hpp"
#include "net/RelayHost.hpp"
#include "net/SecureChannel.hpp"
#include "net/WebSocketLink.hpp"
#include "support/links/ChannelEvents.hpp"
#include "support/links/LinkEvents.hpp"
#include "support/links/QueueWaits.hpp"
#include "support/relay/FakeRelay.hpp"

namespace brivel {
namespace {

using namespace std::chrono_literals;
using testing::ChannelEvents;
using testing::LinkEvents;

constexpr auto kPatience = 20s;
// Far more than the sockets between host and relay can hold.
constexpr int kBacklogFrames = 48;
constexpr std::size_t kFrameSize = 1'000'000;
constexpr std::size_t kBacklogBytes = kBacklogFrames * kFrameSize;

class RelayViewerSwitchTest : public ::testing::Test {
protected:
    void SetUp() override {
        relayHost = RelayHost::make("viewer-1", relayRequest(relay.baseURL(), "host", pairingKey), hostQueue,
                                    [this](const RelayRequest& request) -> RelaySocketPtr {
                                        auto socket = std::make_shared<WebSocketLink>(request);
                                        hostSocket.set(socket);
                                        return socket;
                                    });
        // Each viewer that joins gets a host channel, as the host controller would make.
        relayHost->onPeerLink = [this](std::shared_ptr<RelayPeerLink> link) {
            const int index = hostChannelsMade.load();
            ASSERT_LT(index, int(hostEvents.size()));
            auto channel = SecureChannel::make(SecureChannel::Role::host, link, hostQueue);
            testing::playTestPair(*channel, pairingKey);
            hostChannels.with([&](auto& all) { all.push_back(channel); });
            hostChannelsMade = index + 1;
            hostEvents[size_t(index)].attach(*channel);
            channel->start();
        };
        relayHost->start();
        ASSERT_TRUE(relay.waitUntil([](const auto& s) { return s.hostsOnline == 1; }));
    }

    void TearDown() override {
        for (auto& channel : hostChannels.get()) channel->close("Test over");
        for (auto& channel : viewerChannels) channel->close("Test over");
        if (raw) viewerQueue->async([link = raw] { link->close(); });
        relayHost->stop();
        EXPECT_TRUE(relay.waitUntil([](const auto& s) { return s.hostsOnline == 0; }));
        EXPECT_TRUE(testing::drain(*hostQueue));
        EXPECT_TRUE(testing::drain(*viewerQueue));
        EXPECT_TRUE(testing::drain(*hostQueue));
    }

    // A viewer channel joins the room through the relay.
    SecureChannel::Ptr joinViewer(ChannelEvents& events) {
        auto link = std::make_shared<WebSocketLink>(relayRequest(relay.baseURL(), "viewer", pairingKey));
        auto channel = SecureChannel::make(SecureChannel::Role::viewer, link, viewerQueue);
        testing::playTestPair(*channel, pairingKey);
        events.attach(*channel);
        viewerChannels.push_back(channel);
        channel->start();
        return channel;
    }
    SecureChannel::Ptr hostChannel(size_t index) { return hostChannels.get().at(index); }

    // The first viewer is streaming, and the relay falls behind: most of a video backlog waits in
    // the host's relay socket.
    void streamToAFirstViewerThatFallsBehind() {
        joinViewer(firstViewer);
        ASSERT_TRUE(hostEvents[0].waitFor([](const auto& s) { return s.ready == 1; }, kPatience));
        ASSERT_TRUE(firstViewer.waitFor([](const auto& s) { return s.ready == 1; }, kPatience));
        hostChannel(0)->send(VideoFrame{true, 1, Bytes(1000, 1)});
        ASSERT_TRUE(firstViewer.waitFor([](const auto& s) { return s.packets.size() == 1; }, kPatience));
        relay.setHoldHostReads(true);
        for (int i = 0; i < kBacklogFrames; ++i)
            hostChannel(0)->send(VideoFrame{false, std::uint64_t(i + 2), Bytes(kFrameSize, std::uint8_t(i))});
        ASSERT_TRUE(testing::drain(*hostQueue));
        ASSERT_GT(hostChannel(0)->pendingBytes(), kBacklogBytes / 2);
    }

    test::FakeRelay relay;
    const Bytes pairingKey = Bytes(32, 0x5a);
    const std::string room = relayCredentials(pairingKey).room;
    QueuePtr hostQueue = makeThreadQueue("brivel.net");
    QueuePtr viewerQueue = makeThreadQueue("viewer");
    std::shared_ptr<RelayHost> relayHost;
    Locked<std::shared_ptr<WebSocketLink>> hostSocket;
    std::array<ChannelEvents, 2> hostEvents;
    std::atomic<int> hostChannelsMade{0};
    Locked<std::vector<SecureChannel::Ptr>> hostChannels;
    ChannelEvents firstViewer, secondViewer;
    std::vector<SecureChannel::Ptr> viewerChannels;
    std::shared_ptr<WebSocketLink> raw;
    LinkEvents rawEvents;
};

// A second viewer joins: the relay forwards to it from then on, and the host gives up the first
// viewer's backlog instead of sending it there ahead of the second viewer's hello.
TEST_F(RelayViewerSwitchTest, AReplacingViewerGetsNoneOfTheBacklogBeforeItsHello) {
    ASSERT_NO_FATAL_FAILURE(streamToAFirstViewerThatFallsBehind());

    // The second viewer reads the raw stream, to see what comes before its hello.
    raw = std::make_shared<WebSocketLink>(relayRequest(relay.baseURL(), "viewer", pairingKey));
    rawEvents.attach(*raw);
    raw->start(viewerQueue);
    ASSERT_TRUE(hostEvents[1].waitFor([](const auto& s) { return s.attached == 1; }, kPatience));
    ASSERT_TRUE(testing::drain(*hostQueue));  // the join's turn, which started the channel, is over
    EXPECT_EQ(hostEvents[0].snapshot().closes, (std::vector<std::optional<std::string>>{"Replaced"}));
    relay.setHoldHostReads(false);

    Bytes hello;
    testing::runOn(hostQueue, [&] {
        if (auto record = hostChannel(1)->hostHello()) hello = makeFrame(FrameKind::hostHello, bytesOf(*encodeRecord(*record)));
    });
    ASSERT_FALSE(hello.empty());
    auto helloAt = [&hello](const Bytes& data) { return std::search(data.begin(), data.end(), hello.begin(), hello.end()); };
    ASSERT_TRUE(rawEvents.waitFor([&](const auto& s) { return helloAt(s.data) != s.data.end(); }, kPatience));
    const Bytes received = rawEvents.snapshot().data;
    const auto before = std::size_t(helloAt(received) - received.begin());
    // Only what was already on its way when the relay switched can come first: the sockets'
    // buffers, never the backlog.
    EXPECT_LT(before, kBacklogBytes / 4);
    EXPECT_LT(relay.receivedFromHost(room).size(), kBacklogBytes / 2);
}

// The first viewer leaves with its backlog still queued; the next viewer to join gets a clean
// start: its handshake completes and records flow both ways.
TEST_F(RelayViewerSwitchTest, AViewerJoiningAfterAStreamingOneLeftStartsClean) {
    ASSERT_NO_FATAL_FAILURE(streamToAFirstViewerThatFallsBehind());

    viewerQueue->async([link = viewerChannels[0]->link()] { link->close(); });
    ASSERT_TRUE(hostEvents[0].waitFor([](const auto& s) { return !s.closes.empty(); }, kPatience));
    EXPECT_EQ(hostEvents[0].snapshot().closes[0], "iPhone left");
    ASSERT_TRUE(testing::drain(*hostQueue));

    // Once the relay has caught up with everything the host sent before this "kick", nothing of
    // the first viewer is on its way any more.
    relay.setHoldHostReads(false);
    testing::runOn(hostQueue, [&] { hostSocket.get()->sendText("kick", nullptr); });
    ASSERT_TRUE(relay.waitUntil([](const auto& s) { return s.kicks == 1; }, kPatience));
    EXPECT_LT(relay.receivedFromHost(room).size(), kBacklogBytes / 2) << "the backlog was given up";
    ASSERT_TRUE(testing::drain(*hostQueue));
    EXPECT_EQ(hostChannel(0)->pendingBytes(), 0u);

    auto viewer = joinViewer(secondViewer);
    ASSERT_TRUE(hostEvents[1].waitFor([](const auto& s) { return s.ready == 1; }, kPatience));
    ASSERT_TRUE(secondViewer.waitFor([](const auto& s) { return s.ready == 1; }, kPatience));
    hostChannel(1)->send(VideoFrame{true, 7, Bytes(300'000, 7)});
    viewer->send(ControlMessage(ControlMessage::Ping{1.5}));
    ASSERT_TRUE(secondViewer.waitFor([](const auto& s) { return s.packets.size() == 1; }, kPatience));
    ASSERT_TRUE(hostEvents[1].waitFor([](const auto& s) { return s.packets.size() == 1; }, kPatience));
    EXPECT_EQ(std::get<VideoFrame>(secondViewer.snapshot().packets[0]).pts, 7u);
    EXPECT_TRUE(secondViewer.snapshot().closes.empty());
}

}  // namespace
}  // namespace brivel
