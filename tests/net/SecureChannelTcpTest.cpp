#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/Crypto.hpp"
#include "net/SecureChannel.hpp"
#include "support/links/Loopback.hpp"
#include "support/links/ViewerScript.hpp"

namespace brivel {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackListener;
using testing::RawClient;
using testing::ViewerScript;

// What a channel reported, from its queue's thread, with a way to wait for it.
class ChannelEvents {
public:
    struct State {
        int attached = 0;
        int ready = 0;
        std::vector<SecureChannel::Packet> packets;
        std::vector<std::optional<std::string>> closes;
    };

    void attach(SecureChannel& channel) {
        update([](State& s) { ++s.attached; });
        channel.onReady = [this](const SecureChannel::Ptr&) { update([](State& s) { ++s.ready; }); };
        channel.onPacket = [this](const SecureChannel::Ptr&, const SecureChannel::Packet& packet) {
            update([&](State& s) { s.packets.push_back(packet); });
        };
        channel.onClose = [this](const SecureChannel::Ptr&, const std::optional<std::string>& reason) {
            update([&](State& s) { s.closes.push_back(reason); });
        };
    }
    bool waitFor(const std::function<bool(const State&)>& condition, std::chrono::milliseconds timeout = 60s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return condition(state_); });
    }
    State snapshot() {
        std::lock_guard lock(mutex_);
        return state_;
    }

private:
    template <class F>
    void update(F&& change) {
        std::lock_guard lock(mutex_);  // notified under the lock: the waiter may destroy us next
        change(state_);
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    State state_;
};

Bytes pattern(std::size_t size, int seed) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = std::uint8_t(seed * 31 + i * 7 + (i >> 12));
    return data;
}

class ChannelOverTcp : public ::testing::Test {
protected:
    // Channels live on their own until they end: end them before their recorders go.
    void TearDown() override {
        for (const auto& channel : channels) channel->close("Test over");
        for (auto* events : {&hostEvents, &viewerEvents})
            EXPECT_TRUE(events->waitFor([](const auto& s) { return int(s.closes.size()) == s.attached; }, 10s));
        // Let the queues finish their turn, so the last references go here and not on a queue.
        testing::runOn(hostQueue, [] {});
        testing::runOn(viewerQueue, [] {});
        channels.clear();
    }
    SecureChannel::Ptr track(SecureChannel::Ptr channel) {
        channels.push_back(channel);
        return channel;
    }

    SecureChannel::Ptr acceptHost() {
        auto link = listener.accept();
        auto host = track(SecureChannel::make(SecureChannel::Role::host, link, hostQueue));
        host->localHello = HostHello{2, "host-1", "Studio Mac", {}};
        host->lookupPSK = [this](const std::string& id) -> std::optional<Bytes> {
            return id == "viewer-1" ? std::optional(pairingKey) : std::nullopt;
        };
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
    auto viewerLink = testing::connectLink(viewerQueue, listener.port());
    auto host = acceptHost();
    auto viewer = track(SecureChannel::make(SecureChannel::Role::viewer, viewerLink, viewerQueue));
    viewer->localViewerHello = ViewerHello{2, "viewer-1", "Ana's iPhone", {}};
    viewer->lookupPSK = [this](const std::string& id) -> std::optional<Bytes> {
        return id == "host-1" ? std::optional(pairingKey) : std::nullopt;
    };
    viewerEvents.attach(*viewer);
    viewer->start();
    ASSERT_TRUE(hostEvents.waitFor([](const auto& s) { return s.ready == 1; }));
    ASSERT_TRUE(viewerEvents.waitFor([](const auto& s) { return s.ready == 1; }));

    constexpr int kFrames = 50;
    constexpr std::size_t kFrameSize = 1 << 20;
    for (int i = 0; i < kFrames; ++i) {
        host->send(VideoFrame{i % 10 == 0, std::uint64_t(i), pattern(kFrameSize, i)});
        viewer->send(VideoFrame{false, std::uint64_t(1000 + i), pattern(kFrameSize, 1000 + i)});
    }
    ASSERT_TRUE(viewerEvents.waitFor([](const auto& s) { return s.packets.size() == kFrames; }));
    ASSERT_TRUE(hostEvents.waitFor([](const auto& s) { return s.packets.size() == kFrames; }));

    const auto atViewer = viewerEvents.snapshot().packets;
    const auto atHost = hostEvents.snapshot().packets;
    for (int i = 0; i < kFrames; ++i) {
        const auto& down = std::get<VideoFrame>(atViewer[i]);
        EXPECT_EQ(down.pts, std::uint64_t(i));
        EXPECT_EQ(down.keyframe, i % 10 == 0);
        EXPECT_TRUE(down.data == pattern(kFrameSize, i)) << "frame " << i << " to the viewer";
        const auto& up = std::get<VideoFrame>(atHost[i]);
        EXPECT_EQ(up.pts, std::uint64_t(1000 + i));
        EXPECT_TRUE(up.data == pattern(kFrameSize, 1000 + i)) << "frame " << i << " to the host";
    }
    // Everything the link took has been reported sent.
    ASSERT_TRUE(hostEvents.waitFor([&](const auto&) { return host->pendingBytes() == 0; }, 10s));

    host->close("Ended on the Mac");
    ASSERT_TRUE(viewerEvents.waitFor([](const auto& s) { return !s.closes.empty(); }));
    ASSERT_TRUE(hostEvents.waitFor([](const auto& s) { return !s.closes.empty(); }));
    EXPECT_EQ(hostEvents.snapshot().closes, (std::vector<std::optional<std::string>>{"Ended on the Mac"}));
    EXPECT_EQ(viewerEvents.snapshot().closes, (std::vector<std::optional<std::string>>{"Disconnected"}));
}

// A viewer played by hand over a plain socket: handshake, then whatever the test wants.
class HandPlayedViewer : public ChannelOverTcp {
protected:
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
        ASSERT_TRUE(hostEvents.waitFor([](const auto& s) { return s.ready == 1; }));
    }

    ViewerScript script{pairingKey, "viewer-1", "Ana's iPhone"};
    std::unique_ptr<RawClient> client;
    SecureChannel::Ptr host;
};

TEST_F(HandPlayedViewer, DataThenTheViewersOrderlyEndArriveInOrder) {
    client->sendAll(script.seal(ControlMessage(ControlMessage::Stop{}).encoded()));
    client->shutdownWrite();
    ASSERT_TRUE(hostEvents.waitFor([](const auto& s) { return !s.closes.empty(); }));
    const auto state = hostEvents.snapshot();
    ASSERT_EQ(state.packets.size(), 1u);
    EXPECT_EQ(std::get<ControlMessage>(state.packets[0]), ControlMessage(ControlMessage::Stop{}));
    EXPECT_EQ(state.closes, (std::vector<std::optional<std::string>>{"Disconnected"}));
}

TEST_F(HandPlayedViewer, AResetEndsTheChannelWithTheLinksReason) {
    client->reset();
    ASSERT_TRUE(hostEvents.waitFor([](const auto& s) { return !s.closes.empty(); }));
    EXPECT_EQ(hostEvents.snapshot().closes, (std::vector<std::optional<std::string>>{"Connection reset by peer"}));
}

TEST_F(HandPlayedViewer, ARefusedViewerReadsTheRejectBeforeTheEnd) {
    RawClient stranger(listener.port());
    ChannelEvents events;
    auto link = listener.accept();
    auto channel = SecureChannel::make(SecureChannel::Role::host, link, hostQueue);
    channel->localHello = HostHello{2, "host-1", "Studio Mac", {}};
    events.attach(*channel);
    channel->start();
    channel.reset();
    link.reset();
    ASSERT_TRUE(stranger.readFrame());  // host hello
    stranger.sendAll(ViewerScript(Bytes(32, 1), "stranger", "Bob").hello());
    auto reject = stranger.readFrame();
    ASSERT_TRUE(reject);
    EXPECT_EQ(reject->first, 0x13);
    EXPECT_EQ(decodeRecord<Reject>(reject->second), (Reject{"This iPhone isn't paired with this Mac", "unpaired"}));
    EXPECT_TRUE(stranger.sawEnd());
    ASSERT_TRUE(events.waitFor([](const auto& s) { return !s.closes.empty(); }));
    EXPECT_EQ(events.snapshot().closes, (std::vector<std::optional<std::string>>{"Unknown iPhone"}));
}

}  // namespace
}  // namespace brivel
