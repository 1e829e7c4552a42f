// The viewer peer against a host-role channel over real loopback TCP: the handshake completes,
// `start` carries what the tool was asked for, and what the host sends comes out of the peer.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/AsioQueue.hpp"
#include "net/NWLinkAsio.hpp"
#include "net/RelayHost.hpp"
#include "net/USBMuxWatcher.hpp"
#include "net/SecureChannel.hpp"
#include "viewer/ViewerLinks.hpp"
#include "viewer/ViewerPeer.hpp"
#include "devstack/UsbDeviceGateway.hpp"
#include "support/relay/FakeRelay.hpp"
#include "support/usbmux/FakeUsbmuxd.hpp"

namespace brivel::tools {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const Bytes kPairingKey(32, 0x42);

// Links that hold their queue (the USB tunnel's, the usbmuxd listener's) may let it go from a
// task on that very queue, long after the test; as in the program, the queues of these tests
// live until the process ends.
void keepForTheProcess(QueuePtr queue) {
    static std::mutex mutex;
    static std::vector<QueuePtr>* queues = new std::vector<QueuePtr>;
    std::lock_guard lock(mutex);
    queues->push_back(std::move(queue));
}

// What both ends saw, guarded for the test thread that waits on it.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    bool hostReady = false;
    std::optional<std::string> hostCloseReason;
    bool hostClosed = false;
    std::vector<ControlMessage> atHost;
    std::optional<HostHello> viewerReady;
    std::vector<ControlMessage> atViewer;
    std::vector<VideoFrame> videoAtViewer;
    std::vector<AudioPacket> audioAtViewer;
    bool viewerClosed = false;
    bool relayOnline = false;
    std::optional<std::string> viewerCloseReason;

    template <class F>
    void update(F&& change) {
        std::lock_guard lock(mutex);
        change();
        changed.notify_all();
    }
    template <class Predicate>
    bool waitFor(Predicate&& done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, done);
    }
};

// Callbacks of links still winding down on their queues may report after the test body ends, so
// what they write to lives for the process too.
Seen& freshSeen() {
    static std::mutex mutex;
    static std::vector<std::unique_ptr<Seen>>* all = new std::vector<std::unique_ptr<Seen>>;
    std::lock_guard lock(mutex);
    all->push_back(std::make_unique<Seen>());
    return *all->back();
}

// A host on loopback: one accepted connection becomes a host-role channel that knows one pairing.
class LoopbackHost {
public:
    explicit LoopbackHost(Seen& seen) : seen_(seen), acceptor_(queue_->context(), {asio::ip::make_address("127.0.0.1"), 0}) {
        acceptor_.async_accept([this](boost::system::error_code error, asio::ip::tcp::socket socket) {
            if (!error) accepted(makeNWLink(std::move(socket)));
        });
    }
    // The host's USB watcher on a usbmuxd instead: each tunnel becomes the channel's link.
    LoopbackHost(Seen& seen, test::FakeUsbmuxd& daemon) : LoopbackHost(seen) {
        usb_ = USBMuxWatcher::make({daemon.path(), queue_, {}});
        usb_->onLink = [this](std::shared_ptr<FDLink> link, USBMuxWatcher::Device) { accepted(std::move(link)); };
        usb_->start();
    }
    // The host's end at a relay instead: the viewer's join becomes the channel's link.
    LoopbackHost(Seen& seen, const std::string& relayURL) : LoopbackHost(seen) {
        relay_ = RelayHost::make("viewer-1", relayRequest(relayURL, "host", kPairingKey), queue_);
        relay_->onPeerLink = [this](std::shared_ptr<RelayPeerLink> link) { accepted(std::move(link)); };
        relay_->onStateChange = [this](bool online) { seen_.update([&] { seen_.relayOnline = online; }); };
        relay_->start();
    }
    // Everything that calls back into the fixture ends on the host queue before the members go.
    ~LoopbackHost() {
        std::promise<void> closed;
        queue_->async([&] {
            if (relay_) {
                relay_->onPeerLink = nullptr;
                relay_->onStateChange = nullptr;
                relay_->stop();
            }
            if (usb_) usb_->onLink = nullptr;
            if (channel_) channel_->close("test over");
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            closed.set_value();
        });
        closed.get_future().wait();
        keepForTheProcess(queue_);
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    SecureChannel::Ptr channel() {
        std::lock_guard lock(seen_.mutex);
        return channel_;
    }

private:
    void accepted(ByteLinkPtr link) {
        auto channel = SecureChannel::make(SecureChannel::Role::host, std::move(link), queue_);
        channel->localHello = HostHello{kProtocolVersion, "host-1", "Test Host", {}};
        channel->lookupPSK = [](const std::string& pairID) -> std::optional<Bytes> {
            if (pairID == "viewer-1") return kPairingKey;
            return std::nullopt;
        };
        channel->onReady = [this](const SecureChannel::Ptr&) { seen_.update([&] { seen_.hostReady = true; }); };
        channel->onPacket = [this](const SecureChannel::Ptr&, const SecureChannel::Packet& packet) {
            if (const auto* message = std::get_if<ControlMessage>(&packet))
                seen_.update([&] { seen_.atHost.push_back(*message); });
        };
        channel->onClose = [this](const SecureChannel::Ptr&, const std::optional<std::string>& reason) {
            seen_.update([&] {
                seen_.hostClosed = true;
                seen_.hostCloseReason = reason;
            });
        };
        seen_.update([&] { channel_ = channel; });
        channel->start();
    }

    Seen& seen_;
    std::shared_ptr<AsioQueue> queue_ = std::make_shared<AsioQueue>("brivel.net");
    asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<RelayHost> relay_;
    std::shared_ptr<USBMuxWatcher> usb_;
    SecureChannel::Ptr channel_;
};

struct UsbDevice {
    std::string gatewayPath;
    std::uint32_t id;
};

std::shared_ptr<ViewerPeer> connectViewer(Seen& seen, std::variant<std::uint16_t, std::string, UsbDevice> where,
                                          const std::string& pairID, Bytes key, ControlMessage::Start start) {
    QueuePtr queue = makeViewerQueue();
    keepForTheProcess(queue);
    auto peer = ViewerPeer::make({pairID, "Test Viewer", [key](const std::string&) { return std::optional<Bytes>(key); },
                                  start},
                                 queue);
    peer->onReady = [&seen](const HostHello& hello) { seen.update([&] { seen.viewerReady = hello; }); };
    peer->onMessage = [&seen](const ControlMessage& message) { seen.update([&] { seen.atViewer.push_back(message); }); };
    peer->onVideo = [&seen](const VideoFrame& frame) { seen.update([&] { seen.videoAtViewer.push_back(frame); }); };
    peer->onAudio = [&seen](const AudioPacket& packet) { seen.update([&] { seen.audioAtViewer.push_back(packet); }); };
    peer->onClosed = [&seen](const std::optional<std::string>& reason) {
        seen.update([&] {
            seen.viewerClosed = true;
            seen.viewerCloseReason = reason;
        });
    };
    LinkOrError link;
    if (auto* port = std::get_if<std::uint16_t>(&where)) link = connectLan(queue, "127.0.0.1", *port);
    if (auto* relayURL = std::get_if<std::string>(&where)) link = relayLink(*relayURL, key);
    if (auto* device = std::get_if<UsbDevice>(&where)) link = connectUsbmux(device->gatewayPath, device->id, 47621);
    if (auto* problem = std::get_if<std::string>(&link)) {
        ADD_FAILURE() << *problem;
        return peer;
    }
    peer->connect(std::get<ByteLinkPtr>(link));
    return peer;
}

// The viewer's channel must end, and be let go here, before its queue can go: a queue must not
// be destroyed by its own thread.
void endViewer(Seen& seen, const std::shared_ptr<ViewerPeer>& peer) {
    peer->close();
    EXPECT_TRUE(seen.waitFor([&] { return seen.viewerClosed; }));
}

TEST(ViewerPeer, HandshakeStartStreamAndStopOverLoopbackTcp) {
    Seen& seen = freshSeen();
    LoopbackHost host(seen);
    auto peer = connectViewer(seen, host.port(), "viewer-1", kPairingKey,
                              ControlMessage::Start{SessionMode::control, 7u, TransportKind::lan, true});

    ASSERT_TRUE(seen.waitFor([&] { return seen.hostReady && seen.viewerReady && !seen.atHost.empty(); }));
    EXPECT_EQ(seen.viewerReady->hostID, "host-1");
    EXPECT_EQ(seen.viewerReady->hostName, "Test Host");
    // The viewer's confirm is handed on like any message; `start` is what follows it.
    std::optional<ControlMessage::Start> start;
    ASSERT_TRUE(seen.waitFor([&] {
        for (const auto& message : seen.atHost)
            if (const auto* s = message.as<ControlMessage::Start>()) start = *s;
        return start.has_value();
    }));
    EXPECT_EQ(*start, (ControlMessage::Start{SessionMode::control, 7u, TransportKind::lan, true}));
    EXPECT_EQ(host.channel()->peerName(), "Test Viewer");

    const VideoConfig config{VideoConfig::Codec::h264, 1920, 1080, {{0x67, 1, 2}, {0x68, 3}}};
    const VideoFrame frame{true, 123456, Bytes(100000, 0x11)};
    const AudioPacket sound{21333, Bytes(300, 0x22)};
    host.channel()->send(ControlMessage(ControlMessage::Video{config}));
    host.channel()->send(frame);
    host.channel()->send(sound);
    ASSERT_TRUE(seen.waitFor([&] { return !seen.videoAtViewer.empty() && !seen.audioAtViewer.empty(); }));
    {
        std::lock_guard lock(seen.mutex);
        ASSERT_FALSE(seen.atViewer.empty());
        const auto* video = seen.atViewer.back().as<ControlMessage::Video>();
        ASSERT_TRUE(video);
        EXPECT_EQ(video->config, config);
        EXPECT_EQ(seen.videoAtViewer.front(), frame);
        EXPECT_EQ(seen.audioAtViewer.front(), sound);
    }

    peer->send(ControlMessage::Stop{});
    ASSERT_TRUE(seen.waitFor([&] { return seen.atHost.back().is<ControlMessage::Stop>(); }));
    peer->close();
    ASSERT_TRUE(seen.waitFor([&] { return seen.hostClosed && seen.viewerClosed; }));
}

// The same session through the loopback relay: the viewer's socket finds the host's room from
// the pairing key alone.
TEST(ViewerPeer, HandshakeAndStartThroughTheRelay) {
    test::FakeRelay relay;
    Seen& seen = freshSeen();
    LoopbackHost host(seen, relay.baseURL());
    ASSERT_TRUE(seen.waitFor([&] { return seen.relayOnline; }));
    auto peer = connectViewer(seen, relay.baseURL(), "viewer-1", kPairingKey,
                              ControlMessage::Start{SessionMode::view, std::nullopt, TransportKind::relay, false});
    ASSERT_TRUE(seen.waitFor([&] {
        for (const auto& message : seen.atHost)
            if (message.is<ControlMessage::Start>()) return seen.viewerReady.has_value();
        return false;
    }));
    EXPECT_EQ(seen.viewerReady->hostID, "host-1");
    const VideoFrame frame{true, 1, Bytes(600000, 0x33)};  // more than one relay message
    host.channel()->send(frame);
    ASSERT_TRUE(seen.waitFor([&] { return !seen.videoAtViewer.empty(); }));
    {
        std::lock_guard lock(seen.mutex);
        EXPECT_EQ(seen.videoAtViewer.front(), frame);
    }
    endViewer(seen, peer);
}

// Through a usbmuxd: the dev stack plugs in a device for the viewer, the host's USB watcher
// tunnels to it, and the tunnel carries the same channel.
TEST(ViewerPeer, HandshakeAndStartThroughUsbmux) {
    test::FakeUsbmuxd daemon;
    UsbDeviceGateway devices(daemon, daemon.path() + ".devices");
    Seen& seen = freshSeen();
    LoopbackHost host(seen, daemon);
    ASSERT_TRUE(daemon.waitUntil([](const auto& stats) { return stats.listenConnectionsOpen > 0; }));
    auto peer = connectViewer(seen, UsbDevice{devices.path(), 5}, "viewer-1", kPairingKey,
                              ControlMessage::Start{SessionMode::view, std::nullopt, TransportKind::usb, false});
    ASSERT_TRUE(seen.waitFor([&] {
        for (const auto& message : seen.atHost)
            if (message.is<ControlMessage::Start>()) return seen.viewerReady.has_value();
        return false;
    }));
    const auto connects = daemon.stats().connects;
    ASSERT_FALSE(connects.empty());
    EXPECT_EQ(connects.front().deviceID, 5);
    EXPECT_EQ(host.channel()->link()->kind(), TransportKind::usb);
    endViewer(seen, peer);
    ASSERT_TRUE(seen.waitFor([&] { return seen.hostClosed; }));
}

struct Refusal {
    const char* name;
    std::string pairID;
    Bytes key;
    std::string hostReason;
    std::string viewerReason;
};
// Failure messages name the case, not its bytes.
void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

class ViewerPeerRefused : public ::testing::TestWithParam<Refusal> {};

// A viewer the host does not know hears why; one with the wrong key never gets a session.
TEST_P(ViewerPeerRefused, EndsWithoutReady) {
    const Refusal& c = GetParam();
    Seen& seen = freshSeen();
    LoopbackHost host(seen);
    auto peer = connectViewer(seen, host.port(), c.pairID, c.key, {});
    const bool ended = seen.waitFor([&] { return seen.hostClosed && seen.viewerClosed; });
    std::lock_guard lock(seen.mutex);
    ASSERT_TRUE(ended) << "host closed " << seen.hostClosed << ", viewer closed " << seen.viewerClosed << " ("
                       << seen.viewerCloseReason.value_or("-") << ")";
    EXPECT_FALSE(seen.hostReady);
    EXPECT_FALSE(seen.viewerReady);
    EXPECT_EQ(seen.hostCloseReason, c.hostReason);
    EXPECT_EQ(seen.viewerCloseReason, c.viewerReason);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ViewerPeerRefused,
    ::testing::Values(Refusal{"UnknownPairing", "viewer-2", kPairingKey, "Unknown iPhone",
                              "This iPhone isn't paired with this Mac"},
                      // The host cannot open the viewer's confirm and drops the connection.
                      Refusal{"WrongKey", "viewer-1", Bytes(32, 0x43), "Could not decrypt (pairing key mismatch)",
                              "Could not decrypt (pairing key mismatch)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brivel::tools
