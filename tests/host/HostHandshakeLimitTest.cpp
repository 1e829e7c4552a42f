// The LAN connections still in their handshake are bounded, fairly: the address with the most
// waiting gives one up, its silent ones first.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/Log.hpp"
#include "base/ManualQueue.hpp"
#include "host/HostController.hpp"
#include "net/RelaySocket.hpp"
#include "support/host/OpenHost.hpp"
#include "support/host/FakeHostParts.hpp"
#include "support/host/FakeHostPlatform.hpp"
#include "support/links/MemoryLink.hpp"

namespace brivel {
namespace {

using test::OpenHost;

using testing::MemoryLink;

class HostHandshakeLimitTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::setSink([this](log::Level, std::string_view line) { logLines.emplace_back(line); });
        HostController::Dependencies d;
        d.mainQueue = main;
        d.makeQueue = [this](std::string) { return net; };
        d.account = account;
        d.permissions = std::make_shared<FakePermissions>();
        d.loginItem = std::make_shared<FakeLoginItem>();
        d.computerName = std::make_shared<FakeComputerName>("Studio");
        d.advertiser = std::make_shared<FakeServiceAdvertiser>();
        d.makeListener = listeners.factory();
        d.makeUsbWatcher = [] { return std::make_shared<FakeUsbWatcher>(); };
        d.makeRelaySocket = [](const RelayRequest&) -> RelaySocketPtr { return std::make_shared<test::SilentRelaySocket>(); };
        host = std::make_shared<OpenHost>(std::move(d));
    }
    // Channels hold themselves until they end: close what is left, then let it settle.
    void TearDown() override {
        for (auto& link : links) link->fail(std::nullopt);
        for (auto& channel : viewers) channel->close("Test over");
        clock->advance(13);
        log::setSink({});
    }

    std::shared_ptr<MemoryLink> connectSilent(TransportKind kind = TransportKind::lan, std::string address = {}) {
        auto link = MemoryLink::make(kind);
        link->setPeerAddress(std::move(address));
        net->async([this, link] { host->deliverLink(link); });
        links.push_back(link);
        return link;
    }

    // A viewer of the account that goes through the whole handshake.
    SecureChannel::Ptr connectViewer() {
        AccountDevice phone;
        phone.id = "PHONE";
        phone.name = "Pocket";
        phone.platform = AccountDevice::Platform::iphone;
        account->keys = {{"PHONE", Bytes(32, 9)}};
        AccountSnapshot snapshot;
        snapshot.thisDevice = "HOST-DEVICE-ID";
        snapshot.devices = {phone};
        main->async([this, snapshot] {
            account->published.set(snapshot);
            host->deliverAccount(snapshot);
        });
        clock->runUntilIdle();

        auto [hostEnd, viewerEnd] = MemoryLink::makePair(TransportKind::lan);
        auto channel = SecureChannel::make(SecureChannel::Role::viewer, viewerEnd, net);
        channel->localViewerHello = ViewerHello{2, "PHONE", "Pocket", {}};
        channel->lookupPSK = [](const std::string&) -> std::optional<Bytes> { return Bytes(32, 9); };
        net->async([this, link = hostEnd] { host->deliverLink(link); });
        channel->start();
        viewers.push_back(channel);
        clock->runUntilIdle();
        return channel;
    }

    std::size_t closedBy(const std::string& reason) const {
        return std::size_t(std::count(logLines.begin(), logLines.end(), "Channel closed over Wi-Fi: " + reason));
    }

    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<ManualQueue> main = std::make_shared<ManualQueue>("main", clock);
    std::shared_ptr<ManualQueue> net = std::make_shared<ManualQueue>("brivel.net", clock);
    std::shared_ptr<FakeHostAccount> account = std::make_shared<FakeHostAccount>("HOST-DEVICE-ID", main.get());
    FakeLanListenerFactory listeners;
    std::shared_ptr<OpenHost> host;
    std::vector<std::shared_ptr<MemoryLink>> links;
    std::vector<SecureChannel::Ptr> viewers;
    std::vector<std::string> logLines;
};

TEST_F(HostHandshakeLimitTest, ConnectionsBeyondTheLimitCloseTheOldestWaitingOnes) {
    constexpr std::size_t kExtra = 5;
    for (std::size_t i = 0; i < HostController::maxLanHandshakes + kExtra; ++i) connectSilent();
    clock->runUntilIdle();
    for (std::size_t i = 0; i < links.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(links[i]->closeCalls() > 0, i < kExtra) << "only the oldest go";
    }
    EXPECT_EQ(closedBy("Too many connections waiting for their handshake"), kExtra);

    // Connections that ended on their own make room again.
    for (std::size_t i = kExtra; i < kExtra + 3; ++i) links[i]->fail("Connection reset by peer");
    clock->runUntilIdle();
    for (int i = 0; i < 3; ++i) connectSilent();
    clock->runUntilIdle();
    EXPECT_EQ(closedBy("Too many connections waiting for their handshake"), kExtra);

    // The handshake deadline still ends the rest.
    clock->advance(SecureChannel::kHandshakeTimeout);
    EXPECT_EQ(closedBy("Handshake timed out"), HostController::maxLanHandshakes);
}

TEST_F(HostHandshakeLimitTest, OnlyLanConnectionsStillInTheirHandshakeCount) {
    auto usb = connectSilent(TransportKind::usb);
    auto viewer = connectViewer();
    ASSERT_TRUE(viewer->isReady());
    for (std::size_t i = 0; i < HostController::maxLanHandshakes * 2; ++i) connectSilent();
    clock->runUntilIdle();
    EXPECT_EQ(usb->closeCalls(), 0u);
    EXPECT_TRUE(viewer->isReady()) << "a viewer past its handshake stays";
    EXPECT_EQ(closedBy("Too many connections waiting for their handshake"), HostController::maxLanHandshakes);
}

// Connections arrive in groups, in order; each group's connections come from one address, or each
// from an address of its own, and either stay silent or send the first byte of a handshake frame
// at once. The bound closes a group's oldest and newest as given, and no other of the group.
struct Arrivals {
    std::string address;
    std::size_t count = 1;
    bool speaks = false;
    bool ownAddresses = false;  // each connection from an address of its own
    std::size_t oldestClosed = 0;
    std::size_t newestClosed = 0;
};

struct FairnessCase {
    const char* name;
    std::vector<Arrivals> groups;
};

void PrintTo(const FairnessCase& c, std::ostream* out) { *out << c.name; }

class HostHandshakeFairnessTest : public HostHandshakeLimitTest, public ::testing::WithParamInterface<FairnessCase> {};

TEST_P(HostHandshakeFairnessTest, TheBoundClosesWhomItShould) {
    std::vector<std::vector<std::shared_ptr<MemoryLink>>> arrived;
    for (const auto& group : GetParam().groups) {
        auto& mine = arrived.emplace_back();
        for (std::size_t i = 0; i < group.count; ++i) {
            auto address = group.ownAddresses ? group.address + std::to_string(i) : group.address;
            auto link = connectSilent(TransportKind::lan, std::move(address));
            if (group.speaks) link->receive(Bytes{0});  // a frame's length has begun
            clock->runUntilIdle();
            mine.push_back(link);
        }
    }
    std::size_t expected = 0;
    for (std::size_t g = 0; g < arrived.size(); ++g) {
        const auto& group = GetParam().groups[g];
        expected += group.oldestClosed + group.newestClosed;
        for (std::size_t i = 0; i < arrived[g].size(); ++i) {
            SCOPED_TRACE("group " + std::to_string(g) + ", connection " + std::to_string(i));
            EXPECT_EQ(arrived[g][i]->closeCalls() > 0, i < group.oldestClosed || i >= group.count - group.newestClosed);
        }
    }
    EXPECT_EQ(closedBy("Too many connections waiting for their handshake"), expected);
}

constexpr std::size_t kMax = HostController::maxLanHandshakes;

INSTANTIATE_TEST_SUITE_P(
    Cases, HostHandshakeFairnessTest,
    ::testing::Values(
        FairnessCase{"OneAddressLosesItsOldest", {{"10.0.0.9", kMax + 5, false, false, 5}}},
        FairnessCase{"AFloodDisplacesItsOwnNotAnEarlierViewer",
                     {{"10.0.0.2", 1, false, false, 0}, {"10.0.0.9", kMax + 6, false, false, 7}}},
        FairnessCase{"AViewerArrivingInAFloodDisplacesTheFlood",
                     {{"10.0.0.9", kMax, false, false, kMax}, {"10.0.0.2", 1, false, false, 0},
                      {"10.0.0.9", kMax, false, false, 1}}},
        FairnessCase{"TwoFloodsShareTheBound",
                     {{"10.0.0.8", 40, false, false, 8}, {"10.0.0.9", 40, false, false, 8}}},
        FairnessCase{"ASpeakingConnectionOutlastsNewerSilentOnesOfItsAddress",
                     {{"10.0.0.9", 1, true, false, 0}, {"10.0.0.9", kMax + 3, false, false, 4}}},
        // Every slot taken by one address whose connections have all spoken: it still gives one up.
        FairnessCase{"AnAddressWhoseConnectionsAllSpeakGivesUpItsOldest",
                     {{"10.0.0.9", kMax, true, false, 1}, {"10.0.0.2", 1, false, false, 0}}},
        // Its connections beyond the bound are silent as they arrive, so they go first.
        FairnessCase{"ASpeakingFloodCannotLockALaterViewerOut",
                     {{"10.0.0.9", kMax + 16, true, false, 1, 16}, {"10.0.0.2", 1, false, false, 0}}},
        // Two addresses tie for the most: the older of their connections goes, not the newcomer.
        FairnessCase{"TwoSpeakingFloodsTiedGiveUpTheOldestNotALoneViewer",
                     {{"10.0.0.8", kMax / 2, true, false, 1}, {"10.0.0.9", kMax / 2, true, false, 0},
                      {"10.0.0.2", 1, false, false, 0}}},
        FairnessCase{"AmongAddressesOfOneEachTheNewestGoesWhenTheOthersSpeak",
                     {{"10.0.1.", kMax, true, true, 0}, {"10.0.0.2", 1, false, false, 1}}},
        FairnessCase{"AddressesOfOneConnectionEachLoseTheOldest",
                     {{"10.0.1.", kMax + 2, false, true, 2}}}),
    [](const ::testing::TestParamInfo<FairnessCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brivel
