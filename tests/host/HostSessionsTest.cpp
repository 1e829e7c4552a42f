#include <gtest/gtest.h>

#include "base/Log.hpp"
#include "base/ManualQueue.hpp"
#include "host/HostController.hpp"
#include "net/RelaySocket.hpp"
#include "support/host/OpenHost.hpp"
#include "support/desktop/FakeDisplays.hpp"
#include "support/desktop/FakeInputBackend.hpp"
#include "support/desktop/FakeScreenCapture.hpp"
#include "support/encoders/FakeAudioCompression.hpp"
#include "support/encoders/FakeVideoCompression.hpp"
#include "support/host/FakeHostParts.hpp"
#include "support/host/FakeHostPlatform.hpp"
#include "support/links/MemoryLink.hpp"

namespace brivel {
namespace {

using test::OpenHost;

// A relay socket the test opens and closes.
class FakeRelaySocket final : public RelaySocket {
public:
    TransportKind kind() const override { return TransportKind::relay; }
    void start(QueuePtr queue) override { queue_ = std::move(queue); }
    void send(Bytes, std::function<void()> completion) override { completion(); }
    void sendText(std::string, std::function<void()> completion) override {
        if (completion) completion();
    }
    void dropQueuedData() override {}  // sends complete at once: nothing waits
    void close() override { report(std::nullopt); }
    void open() {
        queue_->async([this] {
            if (onReady) onReady();
        });
    }
    void report(std::optional<std::string> reason) {
        closed = true;
        if (auto callback = std::exchange(onClose, nullptr)) callback(reason);
    }
    bool closed = false;

private:
    QueuePtr queue_;
};

class RecordingOverlay final : public ControlOverlay {
public:
    void show(const SessionSnapshot& snapshot) override { shown.push_back(snapshot); }
    int slot() const override { return slot_; }
    void setSlot(int slot) override {
        slot_ = slot;
        ++slotChanges;
    }
    void hide() override { hidden = true; }

    std::vector<SessionSnapshot> shown;
    int slotChanges = 0;
    bool hidden = false;

private:
    int slot_ = 0;
};

// One viewer connection: its channel, what reached it and how the host's end closed.
struct Viewer {
    std::shared_ptr<testing::MemoryLink> hostLink, viewerLink;
    SecureChannel::Ptr channel;
    std::shared_ptr<std::vector<ControlMessage>> received = std::make_shared<std::vector<ControlMessage>>();
    std::shared_ptr<std::optional<std::optional<std::string>>> closed =
        std::make_shared<std::optional<std::optional<std::string>>>();

    std::vector<std::string> endings() const {
        std::vector<std::string> out;
        for (const auto& message : *received)
            if (auto ended = message.as<ControlMessage::Ended>()) out.push_back(ended->reason);
        return out;
    }
};

AccountDevice phone(std::string id, std::string name) {
    AccountDevice device;
    device.id = std::move(id);
    device.name = std::move(name);
    device.platform = AccountDevice::Platform::iphone;
    device.lastSeen = 1'700'000'000'000;
    return device;
}

class HostSessionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::setSink([this](log::Level, std::string_view line) { logLines.emplace_back(line); });
        permissions->screen = true;
        permissions->input = true;
        host = make();
    }
    // Channels and sessions hold themselves until they end: hang up every viewer and sign out,
    // then let the grace periods run out, so nothing outlives the test.
    void TearDown() override {
        for (auto& channel : viewerChannels) channel->close("Test over");
        main->async([this] { host->deliverAccount(std::nullopt); });
        clock->advance(11);
        log::setSink({});
    }

    std::shared_ptr<OpenHost> make() {
        HostController::Dependencies d;
        d.mainQueue = main;
        d.makeQueue = [this](std::string) { return net; };
        d.account = account;
        d.permissions = permissions;
        d.loginItem = std::make_shared<FakeLoginItem>();
        d.computerName = std::make_shared<FakeComputerName>("Studio");
        d.advertiser = std::make_shared<FakeServiceAdvertiser>();
        d.makeListener = listeners.factory();
        d.makeUsbWatcher = [] { return std::make_shared<FakeUsbWatcher>(); };
        d.session.makeQueue = [this](std::string label) -> QueuePtr { return std::make_shared<ManualQueue>(label, clock); };
        d.session.displays = displays;
        d.session.makeCapture = [this]() -> ScreenCapturePtr {
            captures.push_back(std::make_shared<test::FakeScreenCapture>());
            return captures.back();
        };
        d.session.videoCompression = std::make_shared<fake::FakeVideoCompression>();
        d.session.audioCompression = std::make_shared<fake::FakeAudioCompression>();
        d.session.input = std::make_shared<test::FakeInputBackend>();
        d.session.power = std::make_shared<test::FakeDisplayPower>();
        d.makeOverlay = [this] {
            overlays.push_back(std::make_shared<RecordingOverlay>());
            return overlays.back();
        };
        d.makeRelaySocket = [this](const RelayRequest&) -> RelaySocketPtr {
            sockets.push_back(std::make_shared<FakeRelaySocket>());
            return sockets.back();
        };
        return std::make_shared<OpenHost>(std::move(d));
    }

    void run() { clock->runUntilIdle(); }
    // Long enough for a departing viewer's last record to be seen written.
    void settle() {
        run();
        clock->advance(0.1);
    }
    // How the host's end of channels closed, from its log.
    std::vector<std::string> hostCloses() const {
        std::vector<std::string> out;
        for (const auto& line : logLines)
            if (line.rfind("Channel closed over ", 0) == 0) out.push_back(line);
        return out;
    }

    // The account lists these phones; each has the key keys[id].
    void accountLists(std::vector<AccountDevice> devices) {
        AccountSnapshot snapshot;
        snapshot.thisDevice = "HOST-DEVICE-ID";
        snapshot.devices = std::move(devices);
        main->async([this, snapshot] {
            account->published.set(snapshot);
            host->deliverAccount(snapshot);
        });
        settle();
    }
    void signOut() {
        main->async([this] {
            account->published.set(std::nullopt);
            host->deliverAccount(std::nullopt);
        });
        settle();
    }

    Viewer connect(const std::string& pairID, TransportKind kind = TransportKind::lan, std::string name = "Pocket") {
        Viewer v;
        std::tie(v.hostLink, v.viewerLink) = testing::MemoryLink::makePair(kind);
        v.channel = SecureChannel::make(SecureChannel::Role::viewer, v.viewerLink, net);
        v.channel->localViewerHello = ViewerHello{2, pairID, name, {}};
        v.channel->lookupPSK = [this, pairID](const std::string&) -> std::optional<Bytes> { return keyOf(pairID); };
        v.channel->onPacket = [received = v.received](const SecureChannel::Ptr&, const SecureChannel::Packet& packet) {
            if (auto message = std::get_if<ControlMessage>(&packet)) received->push_back(*message);
        };
        v.channel->onClose = [closed = v.closed](const SecureChannel::Ptr&, const std::optional<std::string>& reason) {
            *closed = reason;
        };
        net->async([this, link = v.hostLink] { host->deliverLink(link); });
        v.channel->start();
        viewerChannels.push_back(v.channel);
        run();
        return v;
    }
    void start(const Viewer& v, SessionMode mode = SessionMode::view) {
        v.channel->send(ControlMessage{ControlMessage::Start{mode, std::nullopt, v.hostLink->kind(), false}});
        run();
    }
    Bytes keyOf(const std::string& id) const {
        auto found = account->keys.find(id);
        return found == account->keys.end() ? Bytes(32, 0xEE) : found->second;
    }

    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<ManualQueue> main = std::make_shared<ManualQueue>("main", clock);
    std::shared_ptr<ManualQueue> net = std::make_shared<ManualQueue>("brivel.net", clock);
    std::shared_ptr<FakeHostAccount> account = std::make_shared<FakeHostAccount>("HOST-DEVICE-ID", main.get());
    std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>();
    std::shared_ptr<test::FakeDisplays> displays = test::FakeDisplays::single();
    FakeLanListenerFactory listeners;
    std::vector<std::shared_ptr<test::FakeScreenCapture>> captures;
    std::vector<std::shared_ptr<RecordingOverlay>> overlays;
    std::vector<std::shared_ptr<FakeRelaySocket>> sockets;
    std::vector<std::string> logLines;
    std::vector<SecureChannel::Ptr> viewerChannels;
    std::shared_ptr<OpenHost> host;
};

TEST_F(HostSessionsTest, IdenticalSnapshotPublishesNothingAndKeepsRelays) {
    account->keys = {{"A", Bytes(32, 1)}, {"B", Bytes(32, 2)}};
    accountLists({phone("A", "Ann"), phone("B", "Bob"), phone("C", "keyless")});
    ASSERT_EQ(host->pairs->size(), 2u);  // the device without a key is no pair
    EXPECT_EQ(host->pairs->at(0).lastSeen, 1'700'000'000.0);
    ASSERT_EQ(sockets.size(), 2u);

    int published = 0;
    auto watch = host->pairs.subscribe([&](const std::vector<HostPair>&) { ++published; });
    accountLists({phone("A", "Ann"), phone("B", "Bob"), phone("C", "keyless")});
    EXPECT_EQ(published, 0);
    EXPECT_EQ(sockets.size(), 2u);
    EXPECT_FALSE(sockets[0]->closed);

    // A rename republishes but keeps the relay.
    accountLists({phone("A", "Annie"), phone("B", "Bob")});
    EXPECT_EQ(published, 1);
    EXPECT_EQ(sockets.size(), 2u);

    // The pairing table follows every snapshot: a newly keyed device can connect at once.
    account->keys["C"] = Bytes(32, 3);
    accountLists({phone("A", "Annie"), phone("B", "Bob"), phone("C", "Cy")});
    auto viewer = connect("C");
    EXPECT_FALSE(viewer.closed->has_value());
    EXPECT_TRUE(viewer.channel->isReady());
}

TEST_F(HostSessionsTest, RemovedDeviceHearsWhyBeforeItsChannelCloses) {
    account->keys = {{"A", Bytes(32, 1)}, {"B", Bytes(32, 2)}};
    accountLists({phone("A", "Ann"), phone("B", "Bob")});
    auto ann = connect("A");
    auto bob = connect("B");
    start(ann);
    start(bob);
    ASSERT_EQ(host->sessions->size(), 2u);

    // While the ended record is still on its way, the channel must stay open.
    ann.hostLink->holdCompletions(true);
    accountLists({phone("B", "Bob")});
    EXPECT_FALSE(ann.closed->has_value());
    EXPECT_FALSE(sockets[0]->closed);
    ann.hostLink->completeSends();
    settle();

    EXPECT_EQ(ann.endings(), std::vector<std::string>{"Signed out of Mirrova"});
    ASSERT_TRUE(ann.closed->has_value());
    EXPECT_EQ(hostCloses(), std::vector<std::string>{"Channel closed over Wi-Fi: Removed from the account"});
    EXPECT_TRUE(sockets[0]->closed);
    EXPECT_EQ(host->sessions->count("A"), 0u);
    EXPECT_EQ(host->sessions->count("B"), 1u);
    EXPECT_FALSE(bob.closed->has_value());
    EXPECT_TRUE(bob.endings().empty());
}

TEST_F(HostSessionsTest, KeyChangeReplacesRelayAndEndsSessionInOneCall) {
    account->keys = {{"A", Bytes(32, 1)}};
    accountLists({phone("A", "Ann")});
    auto ann = connect("A");
    start(ann);
    ASSERT_EQ(sockets.size(), 1u);

    account->keys["A"] = Bytes(32, 9);
    accountLists({phone("A", "Ann")});
    EXPECT_EQ(ann.endings(), std::vector<std::string>{"Signed out of Mirrova"});
    EXPECT_TRUE(ann.closed->has_value());
    ASSERT_EQ(sockets.size(), 2u);
    EXPECT_TRUE(sockets[0]->closed);
    EXPECT_FALSE(sockets[1]->closed);
    EXPECT_TRUE(host->sessions->empty());
    ASSERT_EQ(host->pairs->size(), 1u);
    EXPECT_EQ(host->pairs->at(0).psk, Bytes(32, 9));
}

TEST_F(HostSessionsTest, RelayOnlineCountsOpenRelaysOfCurrentPairs) {
    account->keys = {{"A", Bytes(32, 1)}, {"B", Bytes(32, 2)}, {"C", Bytes(32, 3)}};
    accountLists({phone("A", "Ann"), phone("B", "Bob"), phone("C", "Cy")});
    for (auto& socket : sockets) socket->open();
    run();
    EXPECT_EQ(*host->relayOnline, 3);
    net->async([socket = sockets[1]] { socket->report("gone"); });
    run();
    EXPECT_EQ(*host->relayOnline, 2);

    signOut();
    EXPECT_EQ(*host->relayOnline, 0);
    EXPECT_TRUE(host->pairs->empty());
}

TEST_F(HostSessionsTest, UnknownViewersRefreshTheAccountAtMostEveryThreeSeconds) {
    const int before = account->refreshes;
    std::vector<double> refreshTimes;
    account->onRefresh = [&] { refreshTimes.push_back(clock->now()); };
    for (int second = 0; second < 10; ++second) {
        auto stranger = connect("unknown");
        EXPECT_TRUE(stranger.closed->has_value());
        clock->advance(1.0);
    }
    EXPECT_EQ(account->refreshes - before, 3);
    for (std::size_t i = 1; i < refreshTimes.size(); ++i) EXPECT_GT(refreshTimes[i] - refreshTimes[i - 1], 3.0);
}

TEST_F(HostSessionsTest, StartWithoutScreenAccessTellsTheViewerAndKeepsTheChannel) {
    permissions->screen = false;
    account->keys = {{"A", Bytes(32, 1)}};
    accountLists({phone("A", "Ann")});
    auto ann = connect("A");
    start(ann);
    EXPECT_EQ(ann.endings(), std::vector<std::string>{"Screen Recording isn’t turned on for Mirrova on the Mac yet."});
    EXPECT_EQ(permissions->screenRequests, 1);
    EXPECT_TRUE(host->sessions->empty());
    EXPECT_TRUE(captures.empty());
    EXPECT_FALSE(ann.closed->has_value());
}

TEST_F(HostSessionsTest, StartOfAViewerNoLongerPairedClosesItsChannel) {
    account->keys = {{"A", Bytes(32, 1)}};
    accountLists({phone("A", "Ann")});
    auto ann = connect("A");
    // The pair leaves while its channel survives the departure (as a channel mid-teardown would).
    main->async([this] { host->pairs.set({}); });
    run();
    start(ann);
    EXPECT_EQ(hostCloses(), std::vector<std::string>{"Channel closed over Wi-Fi: Not on this account any more"});
    EXPECT_TRUE(captures.empty());
}

TEST_F(HostSessionsTest, SecondConnectionOfTheSameViewerTakesOverItsSession) {
    account->keys = {{"A", Bytes(32, 1)}};
    accountLists({phone("A", "Ann")});
    auto wifi = connect("A", TransportKind::lan);
    start(wifi);
    auto usb = connect("A", TransportKind::usb);
    start(usb);
    EXPECT_EQ(captures.size(), 1u);
    EXPECT_EQ(host->sessions->size(), 1u);
    EXPECT_TRUE(wifi.closed->has_value());
    EXPECT_EQ(hostCloses(), std::vector<std::string>{"Channel closed over Wi-Fi: Moved to USB"});
    EXPECT_FALSE(usb.closed->has_value());
}

TEST_F(HostSessionsTest, StartRacingTheEndOfTheSessionGetsAFreshOne) {
    account->keys = {{"A", Bytes(32, 1)}};
    accountLists({phone("A", "Ann")});
    auto first = connect("A", TransportKind::lan);
    start(first);
    ASSERT_EQ(overlays.size(), 1u);
    auto second = connect("A", TransportKind::usb);

    // The Mac's user stops the session while the viewer's new start is on its way.
    main->async([stop = overlays[0]] { stop->onStop(); });
    second.channel->send(ControlMessage{ControlMessage::Start{SessionMode::view, std::nullopt, TransportKind::usb, false}});
    run();

    EXPECT_EQ(captures.size(), 2u);
    ASSERT_EQ(host->sessions->size(), 1u);
    EXPECT_EQ(host->sessions->at("A").transport, TransportKind::usb);
    EXPECT_FALSE(second.closed->has_value());
}

TEST_F(HostSessionsTest, MacUserSwitchesTheSessionMode) {
    account->keys = {{"A", Bytes(32, 1)}};
    accountLists({phone("A", "Ann")});
    auto ann = connect("A");
    start(ann, SessionMode::view);
    main->async([this] {
        host->setSessionMode("A", SessionMode::control);
        host->setSessionMode("nobody", SessionMode::control);
    });
    run();
    EXPECT_EQ(host->sessions->at("A").mode, SessionMode::control);
}

TEST_F(HostSessionsTest, OverlaysStackPerDisplayByViewerName) {
    account->keys = {{"A", Bytes(32, 1)}, {"B", Bytes(32, 2)}};
    accountLists({phone("A", "Zed"), phone("B", "Amy")});
    auto zed = connect("A", TransportKind::lan, "Zed");
    auto amy = connect("B", TransportKind::lan, "Amy");
    start(zed);
    start(amy);
    ASSERT_EQ(overlays.size(), 2u);
    auto zedOverlay = overlays[0], amyOverlay = overlays[1];
    EXPECT_EQ(amyOverlay->slot(), 0);
    EXPECT_EQ(zedOverlay->slot(), 1);
    EXPECT_FALSE(zedOverlay->shown.empty());

    // Stop on Amy's pill ends her session; Zed moves down to the freed slot.
    main->async([amyOverlay] { amyOverlay->onStop(); });
    run();
    EXPECT_EQ(amy.endings(), std::vector<std::string>{"Ended on the Mac"});
    EXPECT_TRUE(amyOverlay->hidden);
    EXPECT_EQ(zedOverlay->slot(), 0);
    EXPECT_EQ(host->sessions->size(), 1u);
}

}  // namespace
}  // namespace brivel
