/*
 * Tests NWLink, the LAN byte link, against a raw loopback TCP client. The fixture accepts one
 * connection per test and attaches a recorder to it, then runs the link's start, sends, closes and
 * final release on the thread queue the link belongs to. Each test drives the client side
 * directly, by sending, half-closing or resetting, and then waits with a deadline on the recorder
 * for ready, data, close and completion events. Together the tests cover byte order across plain
 * and pieced sends, a single close report with or without a reason, completion of every send after
 * a close or a lost peer, the receive size cap, memory held by idle links, and the socket options
 * the listener applies.
 */
#include "net/NWLink.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>

#include "base/AsioQueue.hpp"
#include "net/NWLinkAsio.hpp"
#include "support/links/LinkEvents.hpp"
#include "support/links/Loopback.hpp"

namespace brivel {
namespace {

using namespace std::chrono_literals;
using testing::LinkEvents;
using testing::LinkRecord;
using testing::LoopbackListener;
using testing::RawClient;
using testing::runOn;

class LanLink : public ::testing::Test {
protected:
    // The client connects first so that accept() has a connection to take. The recorder is
    // attached before startLink, so the first ready or data callback is already recorded.
    void SetUp() override {
        client = std::make_unique<RawClient>(listener.port());
        link = listener.accept();
        recorder.attach(*link);
    }
    void TearDown() override {
        // The link is released on its own queue, where its callbacks run, and not on the test
        // thread.
        runOn(queue, [this] { link.reset(); });
    }
    void startLink() {
        runOn(queue, [this] { link->start(queue); });
        // Waits for exactly one ready report, so a link that reports ready twice fails here.
        ASSERT_TRUE(recorder.waitFor([](const LinkRecord& r) { return r.ready == 1; }));
    }
    // Becomes true once any close has been reported; callers then check that there is exactly one.
    bool closedOnce() {
        return recorder.waitFor([](const LinkRecord& r) { return !r.closes.empty(); });
    }

    // Members are destroyed in reverse order, so the queue is declared first: it outlives the
    // listener and the link that use it.
    QueuePtr queue = makeThreadQueue("brivel.net");
    LoopbackListener listener{queue};
    std::unique_ptr<RawClient> client;
    std::shared_ptr<NWLink> link;
    LinkEvents recorder;
};

TEST_F(LanLink, CarriesBytesBothWaysWithCompletionsInOrder) {
    EXPECT_EQ(link->kind(), TransportKind::lan);
    startLink();
    client->sendAll(bytesOf("hello host"));
    // 10 is the length of "hello host". Waiting for the full count allows TCP to split the bytes
    // over several onData calls.
    ASSERT_TRUE(recorder.waitFor([](const LinkRecord& r) { return r.data.size() == 10; }));
    EXPECT_EQ(stringOf(recorder.snapshot().data), "hello host");

    // All three sends are issued in one queued task, which fixes their order on the link. The 13
    // bytes expected are exactly "one two three", with nothing added between the sends.
    runOn(queue, [this] {
        link->send(bytesOf("one "), recorder.completion(1));
        link->send(bytesOf("two "), recorder.completion(2));
        link->send(bytesOf("three"), recorder.completion(3));
    });
    EXPECT_EQ(client->read(13).value_or(Bytes{}), bytesOf("one two three"));
    ASSERT_TRUE(recorder.waitFor([](const LinkRecord& r) { return r.completions.size() == 3; }));
    EXPECT_EQ(recorder.snapshot().completions, (std::vector<int>{1, 2, 3}));
    // Every data report must come after ready.
    EXPECT_EQ(recorder.snapshot().dataCallsBeforeReady, 0);
}

TEST_F(LanLink, SendsPiecesAsTheirBytesBackToBackInSendOrder) {
    startLink();
    runOn(queue, [this] {
        LinkPieces pieces;
        pieces.head = bytesOf("<head ");
        pieces.body = bytesOf("skipped body ");
        // bodyStart skips the first 8 bytes of the body, "skipped ", so only "body " goes out
        // between head and tail.
        pieces.bodyStart = 8;
        pieces.tail = bytesOf("tail>");
        link->send(bytesOf("before "), recorder.completion(1));
        link->sendPieces(std::move(pieces), recorder.completion(2));
        link->sendPieces(LinkPieces::whole(bytesOf(" after")), recorder.completion(3));
    });
    // 29 = 7 + 6 + 5 + 5 + 6: the plain send, the head, the trimmed body, the tail and the
    // whole-buffer piece, in send order.
    EXPECT_EQ(stringOf(client->read(29).value_or(Bytes{})), "before <head body tail> after");
    ASSERT_TRUE(recorder.waitFor([](const LinkRecord& r) { return r.completions.size() == 3; }));
    EXPECT_EQ(recorder.snapshot().completions, (std::vector<int>{1, 2, 3}));
}

TEST_F(LanLink, DeliversTheLastDataBeforeThePeersOrderlyEnd) {
    startLink();
    client->sendAll(bytesOf("last words"));
    client->shutdownWrite();
    // The half-close follows the data. The data must arrive in full first, nullopt marks an
    // orderly end, and no data may come after the close.
    ASSERT_TRUE(closedOnce());
    const auto r = recorder.snapshot();
    EXPECT_EQ(stringOf(r.data), "last words");
    ASSERT_EQ(r.closes.size(), 1u);
    EXPECT_EQ(r.closes[0], std::nullopt);
    EXPECT_EQ(r.dataCallsAfterClose, 0);
}

TEST_F(LanLink, ReportsAResetWithItsReason) {
    startLink();
    client->reset();
    ASSERT_TRUE(closedOnce());
    const auto r = recorder.snapshot();
    ASSERT_EQ(r.closes.size(), 1u);
    ASSERT_TRUE(r.closes[0].has_value());
    // The reason is the system's text for a connection reset by the peer.
    EXPECT_EQ(*r.closes[0], "Connection reset by peer");
}

TEST_F(LanLink, CloseReportsOnceWithoutAReasonAndStillCompletesLaterSends) {
    startLink();
    runOn(queue, [this] {
        link->send(bytesOf("bye"), recorder.completion(1));
        // The second close must not report again. The send after the close still completes, and
        // only the end of the stream is expected at the client.
        link->close();
        link->close();
        link->send(bytesOf("too late"), recorder.completion(2));
    });
    ASSERT_TRUE(recorder.waitFor([](const LinkRecord& r) { return r.completions.size() == 2; }));
    EXPECT_TRUE(client->sawEnd());
    const auto r = recorder.snapshot();
    EXPECT_EQ(r.completions, (std::vector<int>{1, 2}));
    ASSERT_EQ(r.closes.size(), 1u);
    EXPECT_EQ(r.closes[0], std::nullopt);
}

TEST_F(LanLink, AClosedBeforeStartLinkReportsItsEndOnceAndNeverReady) {
    // Send and close come before start, so start must report the close once and never report
    // ready, while the queued send still completes.
    runOn(queue, [this] {
        link->send(bytesOf("never"), recorder.completion(1));
        link->close();
        link->start(queue);
    });
    ASSERT_TRUE(closedOnce());
    ASSERT_TRUE(recorder.waitFor([](const LinkRecord& r) { return r.completions.size() == 1; }));
    EXPECT_TRUE(client->sawEnd());
    const auto r = recorder.snapshot();
    EXPECT_EQ(r.ready, 0);
    EXPECT_EQ(r.closes.size(), 1u);
}

TEST_F(LanLink, CompletesEverySendOnceInOrderWhenThePeerVanishes) {
    startLink();
    // More than the socket buffers hold while nobody reads, then the peer resets.
    const Bytes chunk(4 << 20, 0x61);
    runOn(queue, [&] {
        // Eight sends of 4 MiB each, 32 MiB in all. Their ids 0 to 7 must each come back once and
        // in order after the reset.
        for (int i = 0; i < 8; ++i) link->send(chunk, recorder.completion(i));
    });
    client->reset();
    ASSERT_TRUE(recorder.waitFor([](const LinkRecord& r) { return r.completions.size() == 8 && !r.closes.empty(); }));
    const auto r = recorder.snapshot();
    EXPECT_EQ(r.completions, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(r.closes.size(), 1u);
}

TEST_F(LanLink, ReceivesAtMostOneMebibyteAtATime) {
    startLink();
    // 3 << 20 is 3 MiB. Under a one-mebibyte cap per delivery that takes at least three onData
    // calls; largestDelivery holds the biggest single one.
    const Bytes big(3 << 20, 0x7e);
    client->sendAll(big);
    ASSERT_TRUE(recorder.waitFor([&](const LinkRecord& r) { return r.data.size() == big.size(); }));
    EXPECT_LE(recorder.snapshot().largestDelivery, NWLink::kMaxReceive);
    EXPECT_EQ(recorder.snapshot().data, big);
}

// Connections that wait (a handshake not yet sent, a viewer that says nothing) must cost next to
// nothing: anyone on the network can open hundreds of them.
TEST(LanLinkMemory, IdleConnectionsHoldNoReceiveBuffer) {
    constexpr int kLinks = 64;
    auto queue = makeThreadQueue("brivel.net");
    LoopbackListener listener(queue);
    std::vector<std::unique_ptr<RawClient>> clients;
    std::vector<std::shared_ptr<NWLink>> links;
    auto events = std::make_shared<LinkEvents>();
    // Bytes in use on the heap, large blocks (mapped on their own) included.
    auto heapInUse = [] {
        const auto info = mallinfo2();
        // uordblks counts bytes in use in the arenas and hblkhd counts bytes in separately mapped
        // blocks, so the sum covers small and large allocations alike.
        return info.uordblks + info.hblkhd;
    };
    const std::size_t heapBefore = heapInUse();
    for (int i = 0; i < kLinks; ++i) {
        clients.push_back(std::make_unique<RawClient>(listener.port()));
        links.push_back(listener.accept());
        ASSERT_TRUE(links.back());
        events->attach(*links.back());
    }
    runOn(queue, [&] {
        for (auto& link : links) link->start(queue);
    });
    ASSERT_TRUE(events->waitFor([](const LinkRecord& r) { return r.ready == kLinks; }));
    // The limit is 16 KiB per link, 1 MiB for all 64, which a single mebibyte receive buffer would
    // reach by itself. The std::min keeps the unsigned difference at zero if the heap shrank.
    const std::size_t heapAfter = heapInUse();
    // A link, its socket and its client take a few hundred bytes; a receive buffer of its own
    // would be a mebibyte each.
    EXPECT_LT(heapAfter - std::min(heapAfter, heapBefore), std::size_t(kLinks) * 16 * 1024);

    // Bytes still arrive from each of them.
    for (auto& client : clients) client->sendAll(bytesOf("x"));
    // Each client sent one byte, so 64 bytes in total means every link delivered its byte.
    ASSERT_TRUE(events->waitData(kLinks));
    // Links are released on their queue before the queue and listener go out of scope.
    runOn(queue, [&] { links.clear(); });
}

TEST_F(LanLink, CompletesPendingSendsWhenReleasedUnfinished) {
    startLink();
    client->reset();
    ASSERT_TRUE(closedOnce());
    // The peer is already gone when this send is made. Dropping the last reference in the next
    // task must still run its completion.
    runOn(queue, [this] { link->send(bytesOf("x"), recorder.completion(5)); });
    runOn(queue, [this] { link.reset(); });
    ASSERT_TRUE(recorder.waitFor([](const LinkRecord& r) { return r.completions.size() == 1; }));
}

TEST(LanLinkOptions, AcceptedSocketsCarryTheListenerSettings) {
    auto queue = makeThreadQueue("brivel.net");
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::address_v4::loopback(), 0});
    // Options set on the acceptor are checked on the socket it accepts: no-delay on, keepalive on,
    // 5 s idle before probing, 2 s between probes, 3 probes.
    applyTcpParameters(acceptor, NWLink::tcpParameters());
    RawClient client(acceptor.local_endpoint().port());
    auto socket = acceptor.accept();
    const int fd = socket.native_handle();
    auto option = [fd](int level, int name) {
        int value = -1;
        socklen_t size = sizeof value;
        // The return value is not checked. If the call writes nothing, -1 stays and every
        // comparison fails.
        getsockopt(fd, level, name, &value, &size);
        return value;
    };
    EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 5);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 2);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3);
}

}  // namespace
}  // namespace brivel
