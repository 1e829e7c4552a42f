/*
 * Tests the host controller against fakes that all run on one virtual clock. RecordingHost
 * overrides the controller's two seams, account snapshot delivery and link acceptance, and records
 * what reaches them. The fixture wires every dependency to a fake, and the queue factory always
 * returns the same "brivel.net" queue. Tests post work to the main queue with onMain and advance
 * the clock to fire timers. They check creation state, the order of start steps, snapshot
 * delivery, USB and LAN links, listener retries and their log lines, permission and login polling,
 * the heartbeat, permission requests and session sorting.
 */
#include "host/HostController.hpp"

#include <gtest/gtest.h>

#include "base/Log.hpp"
#include "base/ManualQueue.hpp"
#include "net/Relay.hpp"
#include "support/host/FakeHostParts.hpp"
#include "support/host/FakeHostPlatform.hpp"

namespace brivel {
namespace {

// The controller with its two seams recorded: what the account delivers and which links arrive.
class RecordingHost final : public HostController {
public:
    explicit RecordingHost(Dependencies dependencies) : HostController(std::move(dependencies)) {}

    // One entry per accountChanged call, in delivery order. A signed-out state arrives as nullopt
    // and is recorded too.
    std::vector<std::optional<AccountSnapshot>> snapshots;
    std::vector<ByteLinkPtr> links;
    // Kept index-aligned with links: entry i says whether links[i] was accepted while the network
    // queue was the current one.
    std::vector<bool> acceptedOnNetQueue;

protected:
    void accountChanged(const std::optional<AccountSnapshot>& snapshot) override { snapshots.push_back(snapshot); }
    void accept(ByteLinkPtr link) override {
        // Read before the link is moved so both vectors grow together for the same call.
        acceptedOnNetQueue.push_back(netQueue()->isCurrent());
        links.push_back(std::move(link));
    }
};

// A USB-kind link whose send completes at once; tests only compare it by pointer identity.
class StubLink final : public ByteLink {
public:
    TransportKind kind() const override { return TransportKind::usb; }
    void start(QueuePtr) override {}
    void send(Bytes, std::function<void()> completion) override { completion(); }
    void close() override {}
};

// thisDevice is fixed, so two snapshots built with the same user name compare equal to what the
// account delivers.
AccountSnapshot snapshotNamed(std::string userName) {
    AccountSnapshot snapshot;
    snapshot.user.name = std::move(userName);
    snapshot.thisDevice = "HOST-DEVICE-ID";
    return snapshot;
}

class HostControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Info lines are kept apart from the rest, so tests can assert host log lines separately
        // from process-level lines such as the login item failure.
        log::setSink([this](log::Level level, std::string_view line) {
            (level == log::Level::info ? infoLines : otherLines).emplace_back(line);
        });
        // Cleared here and in TearDown so no token provider from another test is seen by
        // accountToken().
        setAccountTokenProvider({});
        // Listener attempts are stamped with virtual time, which is why retries read as 0, 3, 6
        // seconds.
        listeners.clock = [this] { return clock->now(); };
    }
    void TearDown() override {
        log::setSink({});
        setAccountTokenProvider({});
    }

    // Only constructs the controller; nothing runs until start() is posted on the main queue.
    std::shared_ptr<RecordingHost> make() {
        HostController::Dependencies d;
        d.mainQueue = main;
        // Any label yields the single net queue; the label is recorded so creation can be checked
        // to ask for exactly one queue.
        d.makeQueue = [this](std::string label) {
            queueLabels.push_back(label);
            return net;
        };
        d.account = account;
        d.permissions = permissions;
        d.loginItem = loginItem;
        d.computerName = computerName;
        d.advertiser = advertiser;
        d.makeListener = listeners.factory();
        d.makeUsbWatcher = [this] { return usb; };
        return std::make_shared<RecordingHost>(std::move(d));
    }

    // Runs `work` as a task of the main queue, then everything it left due now.
    void onMain(std::function<void()> work) {
        // runUntilIdle then drains main and network tasks alike, since both queues share the
        // clock.
        main->async(std::move(work));
        clock->runUntilIdle();
    }

    std::shared_ptr<RecordingHost> started() {
        auto host = make();
        // start() runs as a main-queue task. By return, the first snapshot (nullopt by default)
        // has already been delivered on a later turn.
        onMain([&] { host->start(); });
        return host;
    }

    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<ManualQueue> main = std::make_shared<ManualQueue>("main", clock);
    std::shared_ptr<ManualQueue> net = std::make_shared<ManualQueue>("brivel.net", clock);
    // The fake account publishes onto the main queue, so snapshot callbacks run only when that
    // queue runs.
    std::shared_ptr<FakeHostAccount> account = std::make_shared<FakeHostAccount>("HOST-DEVICE-ID", main.get());
    std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>();
    std::shared_ptr<FakeLoginItem> loginItem = std::make_shared<FakeLoginItem>();
    std::shared_ptr<FakeComputerName> computerName = std::make_shared<FakeComputerName>("Studio");
    std::shared_ptr<FakeServiceAdvertiser> advertiser = std::make_shared<FakeServiceAdvertiser>();
    std::shared_ptr<FakeUsbWatcher> usb = std::make_shared<FakeUsbWatcher>();
    FakeLanListenerFactory listeners;
    std::vector<std::string> queueLabels;
    std::vector<std::string> infoLines;
    std::vector<std::string> otherLines;
};

TEST_F(HostControllerTest, CreationReadsStateAndStartsNothing) {
    permissions->screen = true;
    permissions->input = false;
    loginItem->enabled = true;
    auto host = make();

    // Creation already read permissions, login state and computer name synchronously, without
    // start().
    EXPECT_TRUE(*host->screenAccess);
    EXPECT_FALSE(*host->inputAccess);
    EXPECT_TRUE(*host->launchAtLogin);
    EXPECT_FALSE(*host->lanReady);
    EXPECT_EQ(*host->usbPhones, 0);
    EXPECT_EQ(*host->relayOnline, 0);
    EXPECT_TRUE(host->pairs->empty());
    EXPECT_TRUE(host->readyPhones->empty());
    EXPECT_TRUE(host->sessions->empty());
    EXPECT_EQ(host->hostID(), "HOST-DEVICE-ID");
    EXPECT_EQ(host->hostName(), "Studio");
    EXPECT_EQ(queueLabels, std::vector<std::string>{"brivel.net"});

    EXPECT_TRUE(listeners.attempts.empty());
    EXPECT_EQ(usb->starts, 0);
    EXPECT_EQ(account->subscriptions, 0);
    EXPECT_EQ(account->refreshes, 0);
    // Sixty seconds with no start() fire no permission timer, so screenChecks stays at the one
    // read made during creation.
    clock->advance(60);
    EXPECT_EQ(permissions->screenChecks, 1);  // no timer runs before start()
}

TEST_F(HostControllerTest, MissingComputerNameFallsBackToMac) {
    // Both an absent and an empty computer name fall back to "Mac", for hostName() and for the
    // advertised record.
    for (std::optional<std::string> name : {std::optional<std::string>(), std::optional<std::string>("")}) {
        computerName->name = name;
        auto host = started();
        EXPECT_EQ(host->hostName(), "Mac");
        ASSERT_FALSE(advertiser->advertised().empty());
        EXPECT_EQ(advertiser->advertised().back().name, "Mac");
    }
}

TEST_F(HostControllerTest, StartRunsItsStepsInOrder) {
    account->token = "BEARER";
    // Published before the host exists, so start must deliver the current value, not only later
    // changes.
    onMain([&] { account->published.set(snapshotNamed("current")); });
    std::vector<std::string> steps;
    auto host = make();
    // Every step must already see the token provider, so no relay request can miss it.
    auto record = [&](std::string step) { steps.push_back(step + (accountToken() == "BEARER" ? "" : " (no token)")); };
    listeners.onCreate = [&] { record("listener"); };
    usb->onStart = [&] {
        EXPECT_TRUE(usb->onDevicesChanged && usb->onLink) << "callbacks are set before the watcher starts";
        record("usb");
    };
    account->onSubscribe = [&] { record("subscribe"); };
    account->onRefresh = [&] { record("refresh"); };

    // main->async is used rather than onMain so the check runs in the same turn as start(), before
    // any delivery.
    main->async([&] {
        host->start();
        EXPECT_TRUE(host->snapshots.empty()) << "the current snapshot arrives on a later turn";
    });
    clock->runUntilIdle();
    EXPECT_EQ(steps, (std::vector<std::string>{"listener", "usb", "subscribe", "refresh"}));
    ASSERT_EQ(host->snapshots.size(), 1u);
    EXPECT_EQ(host->snapshots[0], snapshotNamed("current"));
}

TEST_F(HostControllerTest, TokenProviderReadsTheAccountTokenAtEachRequest) {
    auto host = started();
    // accountToken() reads account->token at each call: nullopt while unset, then the later value
    // with no restart.
    EXPECT_EQ(accountToken(), std::nullopt);
    account->token = "LATER";
    EXPECT_EQ(accountToken(), "LATER");
}

TEST_F(HostControllerTest, SnapshotsArriveOnTheMainQueueInOrder) {
    auto host = started();
    ASSERT_EQ(host->snapshots.size(), 1u);
    EXPECT_EQ(host->snapshots[0], std::nullopt);

    // Two sets in one turn give two deliveries after the turn, in order, not one coalesced value.
    onMain([&] {
        account->published.set(snapshotNamed("first"));
        account->published.set(snapshotNamed("second"));
        EXPECT_EQ(host->snapshots.size(), 1u) << "delivery waits for a later turn";
    });
    ASSERT_EQ(host->snapshots.size(), 3u);
    EXPECT_EQ(host->snapshots[1], snapshotNamed("first"));
    EXPECT_EQ(host->snapshots[2], snapshotNamed("second"));
    onMain([&] { account->published.set(std::nullopt); });
    ASSERT_EQ(host->snapshots.size(), 4u);
    EXPECT_EQ(host->snapshots[3], std::nullopt);
}

TEST_F(HostControllerTest, UsbDeviceCountFollowsTheWatcher) {
    auto host = started();
    for (std::size_t count : {2u, 3u, 0u}) {
        // The log line is written at once in the watcher callback, but usbPhones changes only
        // after the queued work runs.
        usb->onDevicesChanged(count);
        EXPECT_EQ(infoLines.back(), "USB devices: " + std::to_string(count));
        clock->runUntilIdle();
        EXPECT_EQ(*host->usbPhones, int(count));
    }
}

TEST_F(HostControllerTest, UsbTunnelsAreAcceptedOnTheNetworkQueue) {
    auto host = started();
    auto link = std::make_shared<StubLink>();
    // The tunnel is logged immediately but handed to accept() only on the network queue, so links
    // stays empty until the clock runs.
    usb->onLink(link);
    EXPECT_EQ(infoLines.back(), "USB tunnel opened");
    EXPECT_TRUE(host->links.empty());
    clock->runUntilIdle();
    ASSERT_EQ(host->links.size(), 1u);
    EXPECT_EQ(host->links[0], link);
    EXPECT_TRUE(host->acceptedOnNetQueue[0]);
}

TEST_F(HostControllerTest, ListenerIsAdvertisedWithTheHostIdentity) {
    auto host = started();
    ASSERT_EQ(listeners.made.size(), 1u);
    EXPECT_TRUE(listeners.made[0]->started());
    // The record carries the computer name, the service type, the listener's real port and an "id"
    // TXT entry of the host device id.
    const ServiceRecord expected{"Studio", "_brivel._tcp", listeners.made[0]->port(), {{"id", "HOST-DEVICE-ID"}}};
    EXPECT_EQ(advertiser->live(), std::vector<ServiceRecord>{expected});
}

// Creation refusals and later failures, each followed by a new listener 3 seconds later with
// lanReady false in between; the first ready listener sets it.
TEST_F(HostControllerTest, ListenerFailuresRetryEveryThreeSeconds) {
    // Attempts at 0 and 3 are refused; the attempt at 6 creates made[0]; the attempts at 9 and 12
    // create made[1] and made[2].
    listeners.script = {false, false, true, true};
    auto host = started();
    EXPECT_EQ(listeners.attempts, std::vector<double>{0});
    EXPECT_TRUE(advertiser->advertised().empty()) << "nothing is announced without a listener";

    clock->advance(3);
    clock->advance(3);
    EXPECT_EQ(listeners.attempts, (std::vector<double>{0, 3, 6}));
    ASSERT_EQ(listeners.made.size(), 1u);
    EXPECT_FALSE(*host->lanReady);

    // Fails before it was ever ready.
    listeners.made[0]->failWith("Address in use");
    // Handling the failure cancels the listener and withdraws its advertisement.
    clock->runUntilIdle();
    EXPECT_FALSE(*host->lanReady);
    EXPECT_TRUE(listeners.made[0]->canceled);
    EXPECT_TRUE(advertiser->live().empty());
    // The retry is exactly 3 s after the failure: nothing at 2.9 s, and a new listener at 3.0 s,
    // at virtual time 9.
    clock->advance(2.9);
    EXPECT_EQ(listeners.made.size(), 1u);
    clock->advance(0.1);
    ASSERT_EQ(listeners.made.size(), 2u);
    EXPECT_EQ(listeners.attempts.back(), 9);

    listeners.made[1]->becomeReady();
    clock->runUntilIdle();
    EXPECT_TRUE(*host->lanReady);
    ASSERT_EQ(advertiser->live().size(), 1u);
    EXPECT_EQ(advertiser->live()[0].port, listeners.made[1]->port());

    // Fails later: a new listener, announced with its new port.
    listeners.made[1]->failWith("Network is down");
    clock->runUntilIdle();
    EXPECT_FALSE(*host->lanReady);
    // The new listener is advertised with its own port as soon as it is created, while lanReady
    // still stays false until it reports ready.
    clock->advance(3);
    ASSERT_EQ(listeners.made.size(), 3u);
    ASSERT_EQ(advertiser->live().size(), 1u);
    EXPECT_EQ(advertiser->live()[0].port, listeners.made[2]->port());
    EXPECT_NE(listeners.made[2]->port(), listeners.made[1]->port());
    EXPECT_FALSE(*host->lanReady);
    listeners.made[2]->becomeReady();
    clock->runUntilIdle();
    EXPECT_TRUE(*host->lanReady);
    // Each change is logged once, not each attempt: the refusals and the failure before the
    // first ready were one outage.
    EXPECT_EQ(infoLines, (std::vector<std::string>{
                             "LAN listener could not be created; trying again every 3 s",
                             "LAN listener ready on port " + std::to_string(listeners.made[1]->port()),
                             "LAN listener failed: Network is down; trying again every 3 s",
                             "LAN listener ready on port " + std::to_string(listeners.made[2]->port()),
                         }));
}

TEST_F(HostControllerTest, ListenerConnectionsAreAccepted) {
    auto host = started();
    auto link = std::make_shared<StubLink>();
    // Listener connections take the same route as USB tunnels, through accept() on the network
    // queue.
    listeners.made[0]->deliver(link);
    clock->runUntilIdle();
    ASSERT_EQ(host->links.size(), 1u);
    EXPECT_TRUE(host->acceptedOnNetQueue[0]);
}

TEST_F(HostControllerTest, PermissionTickPublishesOnlyChanges) {
    auto host = started();
    int notifications = 0;
    auto watchScreen = host->screenAccess.subscribe([&](const bool&) { ++notifications; });
    auto watchInput = host->inputAccess.subscribe([&](const bool&) { ++notifications; });
    auto watchLogin = host->launchAtLogin.subscribe([&](const bool&) { ++notifications; });

    const int checksBefore = permissions->screenChecks;
    // The permission tick runs every 2 s: ten seconds give 5 screen checks, and unchanged values
    // notify nobody.
    clock->advance(10);
    EXPECT_EQ(permissions->screenChecks - checksBefore, 5);
    EXPECT_EQ(notifications, 0);

    permissions->input = true;
    clock->advance(2);
    EXPECT_EQ(notifications, 1);
    EXPECT_TRUE(*host->inputAccess);
    loginItem->enabled = true;
    permissions->screen = true;
    // Two values change in one tick and give two notifications, making 3 in total with the input
    // change.
    clock->advance(2);
    EXPECT_EQ(notifications, 3);
    EXPECT_TRUE(*host->screenAccess);
    EXPECT_TRUE(*host->launchAtLogin);
}

TEST_F(HostControllerTest, LoginItemChanges) {
    struct Case {
        const char* name;
        bool startEnabled;
        bool request;
        std::optional<std::string> failure;
        bool expected;
        std::vector<std::string> processLines;
    };
    // A refused change logs a process line with the "Mirrova:" prefix and puts the value back to
    // where it started.
    const std::vector<Case> cases = {
        {"enable", false, true, std::nullopt, true, {}},
        {"disable", true, false, std::nullopt, false, {}},
        {"refused enable snaps back", false, true, "Permission denied", false,
         {"Mirrova: login item change failed: Permission denied"}},
        {"refused disable snaps back", true, false, "Read-only file system", true,
         {"Mirrova: login item change failed: Read-only file system"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        loginItem->enabled = c.startEnabled;
        loginItem->failWith = c.failure;
        otherLines.clear();
        infoLines.clear();
        auto host = make();
        std::vector<bool> published;
        auto watch = host->launchAtLogin.subscribe([&](const bool& value) { published.push_back(value); });
        onMain([&] { host->setLaunchAtLogin(c.request); });
        // The requested value is always passed to the login item, even when the change is refused.
        EXPECT_EQ(loginItem->changes.back(), c.request);
        EXPECT_EQ(*host->launchAtLogin, c.expected);
        // E.g. "refused enable" starts false and ends false, yet false is published once.
        EXPECT_EQ(published, std::vector<bool>{c.expected}) << "written once, even when unchanged";
        EXPECT_EQ(otherLines, c.processLines);
        EXPECT_TRUE(infoLines.empty()) << "the failure is not a host log line";
    }
}

TEST_F(HostControllerTest, HeartbeatRefreshesOnlyWithAToken) {
    auto host = started();
    // Ticks at 20 s and 40 s refresh nothing because there is no token; only the refresh done by
    // start() has counted.
    EXPECT_EQ(account->refreshes, 1) << "the start refresh runs without a token too";
    clock->advance(40);
    EXPECT_EQ(account->refreshes, 1);

    account->token = "BEARER";
    // The token is set at 40 s and the next tick is at 60 s, on the 20 s grid counted from start,
    // not 20 s after the token appeared.
    clock->advance(19.9);
    EXPECT_EQ(account->refreshes, 1);
    clock->advance(0.1);
    EXPECT_EQ(account->refreshes, 2);
    clock->advance(20);
    EXPECT_EQ(account->refreshes, 3);

    account->token.reset();
    clock->advance(60);
    EXPECT_EQ(account->refreshes, 3);
}

TEST_F(HostControllerTest, PermissionRequests) {
    // Not started, so no permission tick can update the published values during this test.
    auto host = make();
    permissions->inputAfterRequest = true;
    onMain([&] { host->requestInputAccess(); });
    EXPECT_EQ(permissions->inputRequests, 1);
    EXPECT_EQ(permissions->openedPanes, std::vector<Permissions::Pane>{Permissions::Pane::accessibility})
        << "the pane opens whatever the check returned";
    // The request's result is not written back here; only a later refresh publishes it.
    EXPECT_FALSE(*host->inputAccess) << "published on the next refresh, not here";

    permissions->openedPanes.clear();
    permissions->screenAfterRequest = false;
    onMain([&] { host->requestScreenAccess(); });
    EXPECT_EQ(permissions->openedPanes, std::vector<Permissions::Pane>{Permissions::Pane::screenCapture});

    permissions->openedPanes.clear();
    permissions->screenAfterRequest = true;
    onMain([&] { host->requestScreenAccess(); });
    // The screen pane opens only when the check after the request returns false.
    EXPECT_TRUE(permissions->openedPanes.empty()) << "granted access opens nothing";
    EXPECT_EQ(permissions->screenRequests, 2);
}

TEST_F(HostControllerTest, SortedSessionsByViewerNameThenPairID) {
    auto host = make();
    auto snap = [](std::string name) {
        SessionSnapshot s;
        s.viewerName = std::move(name);
        return s;
    };
    onMain([&] {
        host->sessions.set({{"p3", snap("Bea")}, {"p1", snap("Cleo")}, {"p9", snap("Ada")}, {"p2", snap("Bea")}});
    });
    std::vector<std::string> order;
    for (const auto& entry : host->sortedSessions()) order.push_back(entry.key + ":" + entry.snap.viewerName);
    // Sorted by viewer name, and equal names fall back to the pair id: the two "Bea" sessions come
    // out p2 before p3.
    EXPECT_EQ(order, (std::vector<std::string>{"p9:Ada", "p2:Bea", "p3:Bea", "p1:Cleo"}));
}

}  // namespace
}  // namespace brivel
