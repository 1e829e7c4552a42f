/*
 * Tests how the host controller reacts to account snapshots and to viewers' control messages, on
 * the SessionRig fixture. Each test sets the account's keys and lists devices in a snapshot,
 * connects and starts viewers, and posts work to the main or network queue before running it. It
 * then checks the published pairs and sessions, which relay sockets were made or closed, and the
 * reasons the viewer heard or the host logged. Checks come only after the posted work has been
 * run, so each step reads post, run, then check.
 */
#include <gtest/gtest.h>

#include "host/HostController.hpp"
#include "support/host/SessionRig.hpp"

namespace brivel {
namespace {

using test::phone;
using test::Viewer;

// SessionRig is used as it is; every test sets its own keys and snapshot before it connects
// anything.
class HostSessionsTest : public ::testing::Test, public test::SessionRig {};

TEST_F(HostSessionsTest, IdenticalSnapshotPublishesNothingAndKeepsRelays) {
    account->keys = {{"A", Bytes(32, 1)}, {"B", Bytes(32, 2)}};
    accountLists({phone("A", "Ann"), phone("B", "Bob"), phone("C", "keyless")});
    // Device C is listed but has no key, so only A and B become pairs and each gets one relay
    // socket.
    ASSERT_EQ(host->pairs->size(), 2u);  // the device without a key is no pair
    EXPECT_EQ(host->pairs->at(0).lastSeen, 1'700'000'000.0);
    ASSERT_EQ(sockets.size(), 2u);

    int published = 0;
    // The subscription counts publications from here on, so an identical snapshot must leave it at
    // zero.
    auto watch = host->pairs.subscribe([&](const std::vector<HostPair>&) { ++published; });
    accountLists({phone("A", "Ann"), phone("B", "Bob"), phone("C", "keyless")});
    EXPECT_EQ(published, 0);
    EXPECT_EQ(sockets.size(), 2u);
    EXPECT_FALSE(sockets[0]->closed);

    // A rename republishes but keeps the relay.
    accountLists({phone("A", "Annie"), phone("B", "Bob")});
    // Dropping the keyless C changes no pair; only the rename of A publishes, and A's relay socket
    // is kept.
    EXPECT_EQ(published, 1);
    EXPECT_EQ(sockets.size(), 2u);

    // The pairing table follows every snapshot: a newly keyed device can connect at once.
    account->keys["C"] = Bytes(32, 3);
    // C gains a key in the same snapshot that lists it, so the pairing table lets it connect at
    // once, with no further refresh.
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
    // A leaves the account while its link holds completed sends. The Ended record has not gone out
    // yet, so both the channel and A's relay must still be open.
    accountLists({phone("B", "Bob")});
    EXPECT_FALSE(ann.closed->has_value());
    EXPECT_FALSE(sockets[0]->closed);
    // Releasing the held sends lets the record complete; only then does settling close the channel
    // and the relay.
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
    // Same device, new key: one snapshot ends the session, closes the old socket and opens a
    // second one that carries the new key.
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
    // All three relays are opened, so relayOnline counts 3. One socket then reports on the network
    // queue and the count drops to 2. Signing out removes every pair and brings it to 0.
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
    // Ten unknown viewers come one clock second apart, and each is closed. Refreshes must be more
    // than 3 s apart: if the first comes at step 0, the next can come no sooner than step 4, then
    // 8, which gives the 3 expected.
    for (int second = 0; second < 10; ++second) {
        auto stranger = connect("unknown");
        EXPECT_TRUE(stranger.closed->has_value());
        clock->advance(1.0);
    }
    EXPECT_EQ(account->refreshes - before, 3);
    for (std::size_t i = 1; i < refreshTimes.size(); ++i) EXPECT_GT(refreshTimes[i] - refreshTimes[i - 1], 3.0);
}

TEST_F(HostSessionsTest, StartWithoutScreenAccessTellsTheViewerAndKeepsTheChannel) {
    // With screen access off, a start is answered with an Ended reason and one permission request.
    // No session or capture is made, and the channel stays open.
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
    // A second start from the same device over USB takes over the session. There is still one
    // capture and one session, and the Wi-Fi channel is closed with the USB reason.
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
    // The overlay's stop and the USB start are both queued before a single run. The start must
    // then get a fresh USB session, which is a second capture.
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
        // An id with no session must be ignored, while A switches to control.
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
    // Slots follow the viewer names, not the start order: Amy gets slot 0 although she started
    // second.
    EXPECT_EQ(amyOverlay->slot(), 0);
    EXPECT_EQ(zedOverlay->slot(), 1);
    EXPECT_FALSE(zedOverlay->shown.empty());

    // Stop on Amy's pill ends her session; Zed moves down to the freed slot.
    main->async([amyOverlay] { amyOverlay->onStop(); });
    run();
    EXPECT_EQ(amy.endings(), std::vector<std::string>{"Ended on the Mac"});
    EXPECT_TRUE(amyOverlay->hidden);
    // Stopping the session in slot 0 frees it, and the remaining overlay moves down into it.
    EXPECT_EQ(zedOverlay->slot(), 0);
    EXPECT_EQ(host->sessions->size(), 1u);
}

}  // namespace
}  // namespace brivel
