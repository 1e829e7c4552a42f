/*
 * Tests RelayHost, which keeps one relay socket open, reconnects it after it fails, and turns the
 * relay's peer-joined and peer-left texts into a new RelayPeerLink for each viewer. Most tests use
 * a ManualQueue and a ScriptedSocket, so every open, text, data and drop is injected by hand and
 * reconnect delays are checked by advancing virtual time. The socket factory given to
 * RelayHost::make records each socket it creates, so the number of sockets is the number of
 * connection attempts. The last two tests run the host against a FakeRelay on a thread queue with
 * real WebSocket viewers, and they wait with deadlines instead of running the queue by hand.
 */
#include "net/RelayHost.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <utility>
#include <vector>

#include "base/ManualQueue.hpp"
#include "net/WebSocketLink.hpp"
#include "support/links/LinkEvents.hpp"
#include "support/links/QueueWaits.hpp"
#include "support/relay/FakeRelay.hpp"

namespace brivel {
namespace {

using testing::LinkEvents;

// A relay socket the test drives by hand: it opens, speaks and drops when told to. With
// `holdSends` its writes wait, as on a socket that cannot keep up, until flush().
class ScriptedSocket final : public RelaySocket {
public:
    TransportKind kind() const override { return TransportKind::relay; }
    void start(QueuePtr) override { started = true; }
    // Each write is stored with its completion. Without holdSends it is flushed at once, so sent
    // grows and the completion fires inside send.
    void send(Bytes bytes, std::function<void()> completion) override {
        waiting.push_back({std::move(bytes), std::move(completion)});
        if (!holdSends) flush();
    }
    // Text frames are recorded and completed at once; a kick from the host shows up here.
    void sendText(std::string text, std::function<void()> completion) override {
        texts.push_back(text);
        if (completion) completion();
    }
    // Held writes are discarded without reaching sent, but each completion still runs, so a write
    // that is given up counts as done.
    void dropQueuedData() override {
        for (auto& write : std::exchange(waiting, {}))
            if (write.second) write.second();
    }
    void flush() {
        // exchange empties waiting before any completion runs. A completion that sends again
        // therefore appends to a fresh list, not to the one being iterated.
        for (auto& [bytes, completion] : std::exchange(waiting, {})) {
            sent.insert(sent.end(), bytes.begin(), bytes.end());
            if (completion) completion();
        }
    }
    // close goes through drop, so the host hears onClose with "gone" just as when the relay drops
    // the socket.
    void close() override {
        ++closeCalls;
        drop();
    }

    void open() { onReady(); }
    void text(const std::string& word) { onText(word); }
    void data(const std::string& bytes) { onData(bytesOf(bytes)); }
    void drop() {
        // The flag means a second drop, or a close after a drop, reports nothing.
        if (dropped) return;
        dropped = true;
        // onClose is copied first, so the host may replace or clear it while the callback runs.
        if (auto callback = onClose) callback(std::string("gone"));
    }

    bool started = false;
    bool dropped = false;
    bool holdSends = false;
    int closeCalls = 0;
    std::vector<std::pair<Bytes, std::function<void()>>> waiting;
    Bytes sent;
    std::vector<std::string> texts;
};

class RelayHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each connection attempt makes a new ScriptedSocket, so sockets.size() counts attempts
        // and socket() is always the latest one.
        host = RelayHost::make("viewer-1", RelayRequest{"ws://relay.invalid/host/room", {}, 60}, queue,
                               [this](const RelayRequest&) {
                                   sockets.push_back(std::make_shared<ScriptedSocket>());
                                   return sockets.back();
                               });
        host->onStateChange = [this](bool online) { states.push_back(online); };
        host->onPeerLink = [this](std::shared_ptr<RelayPeerLink> link) {
            peers.push_back(link);
            peerEvents.push_back(std::make_unique<LinkEvents>());
            peerEvents.back()->attach(*link);
            // With startPeers false, the test starts the link itself later, to see what the link
            // holds back until then.
            if (startPeers) link->start(queue);
        };
        host->start();
        // Runs whatever start queued, so the first attempt has been made before each test body
        // begins.
        queue->runUntilIdle();
    }

    ScriptedSocket& socket() { return *sockets.back(); }

    // Timers on this queue fire only when the test calls advance(), so reconnect waits are exact.
    std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>("brivel.net");
    std::shared_ptr<RelayHost> host;
    std::vector<std::shared_ptr<ScriptedSocket>> sockets;
    std::vector<bool> states;
    std::vector<std::shared_ptr<RelayPeerLink>> peers;
    std::vector<std::unique_ptr<LinkEvents>> peerEvents;
    bool startPeers = true;
};

TEST_F(RelayHostTest, ReconnectsAfterGrowingWaitsAndStartsOverAfterAnOpen) {
    ASSERT_EQ(sockets.size(), 1u);
    EXPECT_TRUE(socket().started);
    // Waits between attempts that never open: 1, 2, 4, 8, 16, 30, 30 seconds.
    for (double wait : {1.0, 2.0, 4.0, 8.0, 16.0, 30.0, 30.0}) {
        // Each pass drops a socket that never opened, then advances to 0.01 s short of the wait,
        // which must create no socket, and then the last 0.01 s, which must create exactly one.
        SCOPED_TRACE(wait);
        const auto before = sockets.size();
        socket().drop();
        queue->advance(wait - 0.01);
        EXPECT_EQ(sockets.size(), before);
        queue->advance(0.01);
        ASSERT_EQ(sockets.size(), before + 1);
    }
    // An open resets the wait to 1 second.
    socket().open();
    // After an open the next wait is 1 second.
    socket().drop();
    queue->advance(0.99);
    const auto before = sockets.size();
    queue->advance(0.01);
    EXPECT_EQ(sockets.size(), before + 1);
    // This socket never opened, so the wait doubles again to 2 seconds.
    socket().drop();
    queue->advance(1.99);
    EXPECT_EQ(sockets.size(), before + 1);
    queue->advance(0.01);
    EXPECT_EQ(sockets.size(), before + 2);
    // Ten entries: seven drops of sockets that never opened each report false, the open reports
    // true, and the two later drops report false.
    EXPECT_EQ(states, (std::vector<bool>{false, false, false, false, false, false, false, true, false, false}));
}

TEST_F(RelayHostTest, EachJoinMakesANewPeerLinkAndReplacesTheOld) {
    socket().open();
    // Data that arrives before any join has no peer to go to.
    socket().data("before any join");
    socket().text("peer-joined");
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peerEvents[0]->snapshot().ready, 1);
    EXPECT_TRUE(peerEvents[0]->snapshot().data.empty()) << "bytes before a join are dropped";

    socket().data("hello");
    EXPECT_EQ(stringOf(peerEvents[0]->snapshot().data), "hello");

    // A second join closes the first peer with "Replaced", and later data goes only to the new
    // peer.
    socket().text("peer-joined");
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peerEvents[0]->snapshot().closes, (std::vector<std::optional<std::string>>{"Replaced"}));
    socket().data("second");
    EXPECT_EQ(stringOf(peerEvents[0]->snapshot().data), "hello");
    EXPECT_EQ(stringOf(peerEvents[1]->snapshot().data), "second");

    // After a leave, more data, a repeated leave and an unknown text reach no peer, and no peer is
    // closed twice.
    socket().text("peer-left");
    EXPECT_EQ(peerEvents[1]->snapshot().closes, (std::vector<std::optional<std::string>>{"iPhone left"}));
    socket().data("after leaving");
    socket().text("peer-left");
    socket().text("something else");
    EXPECT_EQ(stringOf(peerEvents[1]->snapshot().data), "second");
    EXPECT_EQ(peerEvents[1]->snapshot().closes.size(), 1u);
    EXPECT_EQ(peerEvents[0]->snapshot().closes.size(), 1u);
}

TEST_F(RelayHostTest, APeerLinkSendsThroughTheSocketAndKicksOnClose) {
    socket().open();
    socket().text("peer-joined");
    int completions = 0;
    peers[0]->send(bytesOf("frame"), [&] { ++completions; });
    EXPECT_EQ(stringOf(socket().sent), "frame");
    // Closing a peer sends one "kick" text and reports a close with no reason. After that a send
    // completes without writing, and a second close does nothing.
    peers[0]->close();
    EXPECT_EQ(socket().texts, std::vector<std::string>{"kick"});
    EXPECT_EQ(peerEvents[0]->snapshot().closes, (std::vector<std::optional<std::string>>{std::nullopt}));
    peers[0]->send(bytesOf("late"), [&] { ++completions; });
    peers[0]->close();
    EXPECT_EQ(stringOf(socket().sent), "frame");
    EXPECT_EQ(completions, 2);
    EXPECT_EQ(socket().texts.size(), 1u);
    EXPECT_EQ(peerEvents[0]->snapshot().closes.size(), 1u);
}

// The relay forwards to a viewer from the moment it announces it. What the socket still holds
// for the viewer before would reach the new one ahead of its channel's hello; after a leave it
// would reach whoever joins next.
TEST_F(RelayHostTest, AnAnnouncedViewerGetsNothingQueuedForTheOneBefore) {
    socket().open();
    // From here writes stay in waiting until flush, so the two old records never reach sent.
    socket().holdSends = true;
    socket().text("peer-joined");
    int oldCompletions = 0;
    peers[0]->send(bytesOf("old record 1;"), [&] { ++oldCompletions; });
    peers[0]->send(bytesOf("old record 2;"), [&] { ++oldCompletions; });

    // The new join must discard the held writes, so the later flush carries only the new peer's
    // hello.
    socket().text("peer-joined");
    EXPECT_EQ(oldCompletions, 2) << "given up, and reported as done";
    int newCompletions = 0;
    peers[1]->send(bytesOf("hello 2;"), [&] { ++newCompletions; });
    socket().flush();
    EXPECT_EQ(stringOf(socket().sent), "hello 2;");
    EXPECT_EQ(newCompletions, 1);

    // This write is still held when the viewer leaves. The leave discards it but completes it, so
    // sent only gains "hello 3;" and newCompletions reaches 2.
    peers[1]->send(bytesOf("for a viewer who left;"), [&] { ++newCompletions; });
    socket().text("peer-left");
    socket().text("peer-joined");
    peers[2]->send(bytesOf("hello 3;"), nullptr);
    socket().flush();
    EXPECT_EQ(stringOf(socket().sent), "hello 2;hello 3;");
    EXPECT_EQ(newCompletions, 2);
    EXPECT_EQ(oldCompletions, 2);
}

TEST_F(RelayHostTest, ALostSocketEndsThePeerAndStopEndsEverything) {
    socket().open();
    socket().text("peer-joined");
    // Losing the socket closes the peer with "Relay dropped", and later sends on it complete at
    // once.
    socket().drop();
    EXPECT_EQ(peerEvents[0]->snapshot().closes, (std::vector<std::optional<std::string>>{"Relay dropped"}));
    int completions = 0;
    peers[0]->send(bytesOf("nowhere"), [&] { ++completions; });
    EXPECT_EQ(completions, 1);

    // The socket had opened, so the reconnect comes after 1 second.
    queue->advance(1);
    ASSERT_EQ(sockets.size(), 2u);
    socket().open();
    socket().text("peer-joined");
    host->stop();
    queue->runUntilIdle();
    EXPECT_EQ(peerEvents[1]->snapshot().closes, (std::vector<std::optional<std::string>>{"Relay stopped"}));
    EXPECT_EQ(socket().closeCalls, 1);
    // The first socket's open and drop give true then false; the second socket's open gives true
    // and stop gives false.
    EXPECT_EQ(states, (std::vector<bool>{true, false, true, false}));
    // 120 s is well past the 30 s largest wait, so a live reconnect timer would have fired.
    queue->advance(120);
    EXPECT_EQ(sockets.size(), 2u) << "nothing reconnects after stop";
}

TEST_F(RelayHostTest, StopCancelsAPendingReconnection) {
    // The drop schedules a reconnect 1 s out; stop must cancel it, leaving only the first socket
    // 60 s later.
    socket().drop();
    host->stop();
    queue->advance(60);
    EXPECT_EQ(sockets.size(), 1u);
}

TEST_F(RelayHostTest, BytesRightAfterTheJoinWaitForTheChannelToStart) {
    // The owner starts the link a turn later, as a host controller hopping queues would.
    startPeers = false;
    socket().open();
    socket().text("peer-joined");
    socket().data("first ");
    socket().data("second");
    ASSERT_EQ(peers.size(), 1u);
    // Bytes that arrive before start are held, not dropped. At start they are delivered in order,
    // after ready.
    EXPECT_TRUE(peerEvents[0]->snapshot().data.empty());
    peers[0]->start(queue);
    EXPECT_EQ(peerEvents[0]->snapshot().ready, 1);
    EXPECT_EQ(stringOf(peerEvents[0]->snapshot().data), "first second");
    socket().data(" third");
    EXPECT_EQ(stringOf(peerEvents[0]->snapshot().data), "first second third");
}

// The viewer leaves, or is replaced, before its channel started the link: the channel hears of
// it when it does, once and without a ready, instead of waiting out its handshake.
TEST_F(RelayHostTest, AnEndBeforeTheChannelStartsIsReportedAtTheStart) {
    startPeers = false;
    socket().open();
    socket().text("peer-joined");
    socket().data("hello");
    socket().text("peer-joined");
    socket().text("peer-left");
    ASSERT_EQ(peers.size(), 2u);
    // Each peer is started twice to show its end is reported once, with no ready and no data. The
    // first peer's held "hello" is discarded along with it.
    for (size_t i = 0; i < peers.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(peerEvents[i]->snapshot().closes.empty()) << "nobody listens before the start";
        peers[i]->start(queue);
        peers[i]->start(queue);
        const auto events = peerEvents[i]->snapshot();
        EXPECT_EQ(events.ready, 0);
        EXPECT_TRUE(events.data.empty());
        EXPECT_EQ(events.closes,
                  (std::vector<std::optional<std::string>>{i == 0 ? "Replaced" : "iPhone left"}));
    }
}

// Against the loopback relay, with a real viewer socket on the other side.
TEST(RelayHostRelayTest, JoinsForwardsAndKicksThroughARealRelay) {
    // The relay runs on loopback; the host and the viewer both reach it with requests built from
    // the same psk.
    test::FakeRelay relay;
    const Bytes psk(32, 9);
    const auto room = relayCredentials(psk).room;
    auto queue = makeThreadQueue("brivel.net");
    auto host = RelayHost::make("viewer-1", relayRequest(relay.baseURL(), "host", psk), queue);
    LinkEvents peerEvents;
    std::shared_ptr<RelayPeerLink> peer;
    testing::Recorder<int> peersMade;  // the second comes after the first reports its end
    std::atomic<bool> online = false;
    host->onStateChange = [&](bool state) { online = state; };
    host->onPeerLink = [&](std::shared_ptr<RelayPeerLink> link) {
        int made = 0;
        // The count is incremented under the recorder's lock. Only the first peer link is kept and
        // watched; later ones are only counted.
        peersMade.update([&](int& count) { made = ++count; });
        if (made > 1) return;
        peer = link;
        peerEvents.attach(*link);
        // Started a turn later: the viewer's first bytes may already be here.
        queue->async([&, link] { link->start(queue); });
    };
    host->start();
    ASSERT_TRUE(relay.waitUntil([](const auto& s) { return s.hostsOnline == 1; }));

    // Joins the room as a viewer with bytes that can arrive before the deferred start. 21 is the
    // length of the text.
    relay.joinWithData(room, bytesOf("hello from the viewer"));
    ASSERT_TRUE(peerEvents.waitData(21));
    EXPECT_EQ(stringOf(peerEvents.snapshot().data), "hello from the viewer");
    EXPECT_TRUE(online);

    // A second viewer joins the same room, which the host treats as a new join that replaces the
    // first peer.
    auto viewer = std::make_shared<WebSocketLink>(relayRequest(relay.baseURL(), "viewer", psk));
    LinkEvents viewerEvents;
    viewerEvents.attach(*viewer);
    viewer->start(queue);
    ASSERT_TRUE(viewerEvents.waitReady());
    // The second join replaced the first peer.
    ASSERT_TRUE(peerEvents.waitClosed());
    EXPECT_EQ(peerEvents.snapshot().closes[0], "Replaced");
    EXPECT_TRUE(peersMade.waitFor([](int count) { return count == 2; }));
    // The relay counting no hosts shows the stop took effect. The viewer is then closed on its
    // queue, and the queue is drained so no queued task touches these locals after the test
    // returns.
    host->stop();
    ASSERT_TRUE(relay.waitUntil([](const auto& s) { return s.hostsOnline == 0; }));
    queue->async([&] { viewer->close(); });
    ASSERT_TRUE(viewerEvents.waitClosed());
    testing::drain(*queue);
}

TEST(RelayHostRelayTest, ClosingThePeerKicksTheViewer) {
    test::FakeRelay relay;
    const Bytes psk(32, 5);
    auto queue = makeThreadQueue("brivel.net");
    auto host = RelayHost::make("viewer-2", relayRequest(relay.baseURL(), "host", psk), queue);
    LinkEvents peerEvents;
    std::shared_ptr<RelayPeerLink> peer;
    host->onPeerLink = [&](std::shared_ptr<RelayPeerLink> link) {
        peer = link;
        peerEvents.attach(*link);
        link->start(queue);
    };
    host->start();
    ASSERT_TRUE(relay.waitUntil([](const auto& s) { return s.hostsOnline == 1; }));

    auto viewer = std::make_shared<WebSocketLink>(relayRequest(relay.baseURL(), "viewer", psk));
    LinkEvents viewerEvents;
    viewerEvents.attach(*viewer);
    viewer->start(queue);
    ASSERT_TRUE(peerEvents.waitReady());
    // Sends run on the queue that owns the links, four bytes in each direction.
    queue->async([&] { viewer->send(bytesOf("ping"), nullptr); });
    ASSERT_TRUE(peerEvents.waitData(4));
    queue->async([&] { peer->send(bytesOf("pong"), nullptr); });
    ASSERT_TRUE(viewerEvents.waitData(4));
    EXPECT_EQ(stringOf(viewerEvents.snapshot().data), "pong");

    // Closing the peer kicks the viewer through the relay: the relay counts one kick, and the
    // peer's own close has no reason.
    queue->async([&] { peer->close(); });
    ASSERT_TRUE(viewerEvents.waitClosed());
    EXPECT_EQ(relay.stats().kicks, 1);
    EXPECT_EQ(peerEvents.snapshot().closes, (std::vector<std::optional<std::string>>{std::nullopt}));
    host->stop();
    ASSERT_TRUE(relay.waitUntil([](const auto& s) { return s.hostsOnline == 0; }));
    testing::drain(*queue);
}

}  // namespace
}  // namespace brivel
