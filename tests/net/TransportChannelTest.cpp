// Whole paths: a viewer-role secure channel reaches a host channel through the loopback relay and
// through a usbmuxd tunnel, completes the handshake and exchanges sealed records both ways.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "base/Crypto.hpp"
#include "base/Locked.hpp"
#include "net/FDLink.hpp"
#include "net/RelayHost.hpp"
#include "net/SecureChannel.hpp"
#include "net/USBMuxWatcher.hpp"
#include "net/WebSocketLink.hpp"
#include "support/links/ChannelEvents.hpp"
#include "support/links/QueueWaits.hpp"
#include "support/relay/FakeRelay.hpp"
#include "support/usbmux/FakeUsbmuxd.hpp"

namespace brivel {
namespace {

using namespace std::chrono_literals;
using testing::ChannelEvents;
using testing::drain;

// Large records through a relay or a tunnel, on a busy machine.
constexpr auto kPatience = 20s;

// Fills size bytes from the index and seed, each value cut to 8 bits, so a frame compared after
// transit exposes any lost, reordered or altered byte. For example, with seed 1, index 0 gives 7
// and index 512 gives 67072 + 7 + 1, which is 8 after truncation, where the i >> 9 term first adds
// one. The two directions use different seeds, so their frames differ.
Bytes pattern(std::size_t size, int seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = std::uint8_t(i * 131 + std::size_t(seed) * 7 + (i >> 9));
    return bytes;
}

// Every channel the fixture makes is kept in channels under channelsMutex so that TearDown can
// close it. hostSide is set from the relay host's or the watcher's callback path, which is why it
// is a Locked value.
class TransportChannelTest : public ::testing::Test {
protected:
    // Copies the channel list under the lock and closes the channels outside it. It then waits
    // until each recorder has seen a close or never reached ready, and drains both queues so no
    // queued work is still pending when the members go away.
    void TearDown() override {
        std::vector<SecureChannel::Ptr> all;
        {
            std::lock_guard lock(channelsMutex);
            all = channels;
        }
        for (auto& channel : all) channel->close("Test over");
        for (auto* recorder : {&hostEvents, &viewerEvents})
            EXPECT_TRUE(recorder->waitFor([](const auto& s) { return !s.closes.empty() || s.ready == 0; }, kPatience));
        EXPECT_TRUE(drain(*hostQueue));
        EXPECT_TRUE(drain(*viewerQueue));
        // Drops the fixture's reference to the host channel before the channel list itself is
        // cleared.
        hostSide.set(nullptr);
        std::lock_guard lock(channelsMutex);
        channels.clear();
    }

    // A link that reached the host becomes its started channel, the test's host side.
    void startHost(ByteLinkPtr link) {
        // The channel is started before it is published to hostSide, so anyone reading hostSide
        // gets a started channel.
        auto channel = pairedChannel(SecureChannel::Role::host, std::move(link), hostQueue, hostEvents);
        channel->start();
        hostSide.set(channel);
    }
    // Returned unstarted; each test calls start itself.
    SecureChannel::Ptr viewerChannel(ByteLinkPtr link) {
        return pairedChannel(SecureChannel::Role::viewer, std::move(link), viewerQueue, viewerEvents);
    }
    // Pairing and event recording are attached before start, so no early event is missed.
    // Registering the channel in channels lets TearDown close it even after an assertion ends the
    // test early.
    SecureChannel::Ptr pairedChannel(SecureChannel::Role role, ByteLinkPtr link, const QueuePtr& queue,
                                     ChannelEvents& events) {
        auto channel = SecureChannel::make(role, std::move(link), queue);
        testing::playTestPair(*channel, pairingKey);
        events.attach(*channel);
        std::lock_guard lock(channelsMutex);
        channels.push_back(channel);
        return channel;
    }

    // Both ends ready, then a control message and a large video frame each way.
    void exchangeRecords(const SecureChannel::Ptr& host, const SecureChannel::Ptr& viewer) {
        // Records are sent only once both handshakes have finished.
        ASSERT_TRUE(hostEvents.waitFor([](const auto& s) { return s.ready == 1; }, kPatience));
        ASSERT_TRUE(viewerEvents.waitFor([](const auto& s) { return s.ready == 1; }, kPatience));
        constexpr std::size_t kFrameSize = 700'000;  // more than two relay slices
        host->send(ControlMessage(ControlMessage::Ping{1.5}));
        host->send(VideoFrame{true, 42, pattern(kFrameSize, 1)});
        viewer->send(ControlMessage(ControlMessage::Ping{2.5}));
        viewer->send(VideoFrame{false, 43, pattern(kFrameSize, 2)});
        // Each side must receive exactly two packets. The checks below index slot 0 as the control
        // message and slot 1 as the frame, so delivery must keep the send order.
        ASSERT_TRUE(viewerEvents.waitFor([](const auto& s) { return s.packets.size() == 2; }, kPatience));
        ASSERT_TRUE(hostEvents.waitFor([](const auto& s) { return s.packets.size() == 2; }, kPatience));
        const auto atViewer = viewerEvents.snapshot().packets;
        const auto atHost = hostEvents.snapshot().packets;
        EXPECT_EQ(std::get<ControlMessage>(atViewer[0]), ControlMessage(ControlMessage::Ping{1.5}));
        EXPECT_EQ(std::get<ControlMessage>(atHost[0]), ControlMessage(ControlMessage::Ping{2.5}));
        // Each received frame is compared against the pattern rebuilt with the sender's seed: the
        // viewer gets seed 1 and the host gets seed 2.
        EXPECT_TRUE(std::get<VideoFrame>(atViewer[1]).data == pattern(kFrameSize, 1));
        EXPECT_TRUE(std::get<VideoFrame>(atHost[1]).data == pattern(kFrameSize, 2));
        EXPECT_EQ(std::get<VideoFrame>(atViewer[1]).pts, 42u);
    }

    // A fresh 32-byte key for each test, used both for pairing and for the relay requests.
    Bytes pairingKey = crypto::randomBytes(32);
    QueuePtr hostQueue = makeThreadQueue("brivel.net");
    QueuePtr viewerQueue = makeThreadQueue("viewer");
    ChannelEvents hostEvents;
    ChannelEvents viewerEvents;
    std::mutex channelsMutex;
    std::vector<SecureChannel::Ptr> channels;
    // Written on the host's side when a link arrives and read from the test thread.
    Locked<SecureChannel::Ptr> hostSide;
};

TEST_F(TransportChannelTest, AViewerReachesTheHostThroughTheRelay) {
    test::FakeRelay relay;
    auto relayHost = RelayHost::make("viewer-1", relayRequest(relay.baseURL(), "host", pairingKey), hostQueue);
    relayHost->onPeerLink = [this](std::shared_ptr<RelayPeerLink> link) { startHost(link); };
    relayHost->start();
    // The host must be registered with the relay before the viewer connects.
    ASSERT_TRUE(relay.waitUntil([](const auto& s) { return s.hostsOnline == 1; }));

    auto viewerLink = std::make_shared<WebSocketLink>(relayRequest(relay.baseURL(), "viewer", pairingKey));
    auto viewer = viewerChannel(viewerLink);
    viewer->start();
    // Host ready implies startHost has run, so hostSide is non-null for exchangeRecords.
    ASSERT_TRUE(hostEvents.waitFor([](const auto& s) { return s.ready == 1; }, kPatience));
    ASSERT_NO_FATAL_FAILURE(exchangeRecords(hostSide.get(), viewer));

    // The host ends the viewer's link: the relay is told to kick the viewer.
    hostSide.get()->close("Ended on the Mac");
    // A close by the host reaches the viewer, and the relay records exactly one kick.
    ASSERT_TRUE(viewerEvents.waitFor([](const auto& s) { return !s.closes.empty(); }, kPatience));
    EXPECT_TRUE(relay.waitUntil([](const auto& s) { return s.kicks == 1; }));
    // Stopping the relay host takes it offline at the relay.
    relayHost->stop();
    ASSERT_TRUE(relay.waitUntil([](const auto& s) { return s.hostsOnline == 0; }));
}

TEST_F(TransportChannelTest, AViewerReachesTheHostThroughAUsbTunnel) {
    test::FakeUsbmuxd daemon;
    // Built with a null queue and a null runner. Its queue is fetched later through queue() and
    // drained at the end of the test.
    auto watcher = USBMuxWatcher::make({.socketPath = daemon.path(), .queue = nullptr, .runBlocking = nullptr});
    // Guards devices and accepting, which the watcher's callbacks and the test thread both touch.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<USBMuxWatcher::Device> devices;
    bool accepting = true;
    watcher->onDevicesChanged = [&](std::vector<USBMuxWatcher::Device> list) {
        std::lock_guard lock(mutex);
        devices = list;
        changed.notify_all();
    };
    watcher->onLink = [&](std::shared_ptr<FDLink> link, USBMuxWatcher::Device) {
        {
            std::lock_guard lock(mutex);
            // Once unplugging has begun, any newly handed-out link is closed here, so it never
            // becomes a second host channel.
            if (!accepting) return link->close();
        }
        // The host takes the link over to its network queue.
        hostQueue->async([this, link] { startHost(link); });
    };
    watcher->start();
    // The watcher must have its listen connection open before the attach, or it would miss the
    // event.
    ASSERT_TRUE(daemon.waitUntil([](const auto& s) { return s.listenConnectionsOpen == 1; }));
    daemon.attach(11, "phone-11");
    // The daemon's end of the tunnel the watcher connected; the viewer uses it as the device side.
    auto deviceEnd = daemon.takeTunnel();
    ASSERT_TRUE(deviceEnd);

    auto viewer = viewerChannel(std::make_shared<FDLink>(*deviceEnd, TransportKind::usb));
    viewer->start();
    ASSERT_TRUE(hostEvents.waitFor([](const auto& s) { return s.ready == 1; }, kPatience));
    {
        std::lock_guard lock(mutex);
        // Checked after host ready, that is, after onLink has run for device 11.
        EXPECT_EQ(devices, (std::vector<USBMuxWatcher::Device>{{11, "phone-11"}}));
    }
    ASSERT_NO_FATAL_FAILURE(exchangeRecords(hostSide.get(), viewer));

    // Unplugging ends both channels.
    {
        // Cleared before the detach, so no tunnel that arrives late is adopted.
        std::unique_lock lock(mutex);
        accepting = false;
    }
    daemon.detach(11);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return devices.empty(); }));
    }
    // Ending the open tunnel is what closes both channels; the detach alone does not close them.
    daemon.killTunnels();
    ASSERT_TRUE(hostEvents.waitFor([](const auto& s) { return !s.closes.empty(); }, kPatience));
    ASSERT_TRUE(viewerEvents.waitFor([](const auto& s) { return !s.closes.empty(); }, kPatience));
    // Nothing may remain queued on the watcher's own queue.
    EXPECT_TRUE(drain(*watcher->queue()));
}

}  // namespace
}  // namespace brivel
