// The LAN connections still in their handshake are bounded: a newer one closes the oldest.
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

    std::shared_ptr<MemoryLink> connectSilent(TransportKind kind = TransportKind::lan) {
        auto link = MemoryLink::make(kind);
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

}  // namespace
}  // namespace brivel
