#include "net/FDLink.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/ManualQueue.hpp"
#include "net/ReceiveBacklog.hpp"

#include "support/links/LinkEvents.hpp"
#include "support/links/QueueWaits.hpp"

namespace brivel {
namespace {

using testing::Completions;
using testing::LinkEvents;

struct SocketPair {
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
    ~SocketPair() {
        if (fds[1] >= 0) ::close(fds[1]);
    }
    int link() const { return fds[0]; }
    int peer() const { return fds[1]; }
    // True when the peer sees the end of the stream: the link's descriptor is closed.
    bool peerSeesEnd() const {
        char byte;
        ssize_t count;
        while ((count = ::recv(fds[1], &byte, 1, 0)) > 0) {
        }
        return count == 0;
    }
    int fds[2] = {-1, -1};
};

class FDLinkTest : public ::testing::Test {
protected:
    std::shared_ptr<FDLink> make(int fd) {
        auto link = std::make_shared<FDLink>(fd, TransportKind::usb);
        events.attach(*link);
        link->onFinished = [this] {
            events.update([](auto& s) {
                // Recorded as a close of its own to check the order: always after onClose.
                s.texts.push_back(s.closes.empty() ? "finished before close" : "finished");
            });
        };
        return link;
    }

    // The queue goes first: its thread is joined before the recorder its callbacks write to.
    LinkEvents events;
    QueuePtr queue = makeThreadQueue("brivel.net");
};

TEST_F(FDLinkTest, ReadyComesInsideStartAndBytesFlowBothWays) {
    SocketPair pair;
    auto link = make(pair.link());
    bool readyBeforeStartReturned = false;
    queue->async([&] {
        link->start(queue);
        readyBeforeStartReturned = events.snapshot().ready == 1;
    });
    ASSERT_TRUE(testing::drain(*queue));
    EXPECT_TRUE(readyBeforeStartReturned);

    ASSERT_EQ(::send(pair.peer(), "from device", 11, 0), 11);
    ASSERT_TRUE(events.waitData(11));
    EXPECT_EQ(stringOf(events.snapshot().data), "from device");

    Completions completions(queue);
    queue->async([&] { link->send(bytesOf("to device"), completions.make()); });
    ASSERT_TRUE(completions.waitFor(1));
    EXPECT_EQ(completions.offQueue(), 0);
    char buffer[9];
    ASSERT_EQ(::recv(pair.peer(), buffer, 9, MSG_WAITALL), 9);
    EXPECT_EQ(std::string(buffer, 9), "to device");
    queue->async([&] { link->close(); });
    ASSERT_TRUE(events.waitClosed());
    testing::drain(*queue);
}

TEST_F(FDLinkTest, WritesPiecesAsTheirBytesBackToBack) {
    SocketPair pair;
    auto link = make(pair.link());
    Completions completions(queue);
    queue->async([&] {
        link->start(queue);
        LinkPieces pieces;
        pieces.head = bytesOf("[");
        pieces.body = bytesOf("xxsealed");
        pieces.bodyStart = 2;
        pieces.tail = bytesOf("]");
        link->sendPieces(std::move(pieces), completions.make());
        link->send(bytesOf("!"), completions.make());
    });
    ASSERT_TRUE(completions.waitFor(2));
    char buffer[9];
    ASSERT_EQ(::recv(pair.peer(), buffer, 9, MSG_WAITALL), 9);
    EXPECT_EQ(std::string(buffer, 9), "[sealed]!");
    queue->async([&] { link->close(); });
    ASSERT_TRUE(events.waitClosed());
    testing::drain(*queue);
}

TEST_F(FDLinkTest, ThePeersOrderlyEndClosesWithoutReasonThenFinishes) {
    SocketPair pair;
    auto link = make(pair.link());
    queue->async([&] { link->start(queue); });
    ASSERT_EQ(::send(pair.peer(), "last", 4, 0), 4);
    ::close(pair.fds[1]);
    pair.fds[1] = -1;
    ASSERT_TRUE(events.waitFor([](const auto& s) { return !s.texts.empty(); }));
    testing::drain(*queue);
    const auto state = events.snapshot();
    EXPECT_EQ(stringOf(state.data), "last");
    EXPECT_EQ(state.closes, (std::vector<std::optional<std::string>>{std::nullopt}));
    EXPECT_EQ(state.texts, std::vector<std::string>{"finished"});
    EXPECT_EQ(state.dataCallsAfterClose, 0);
}

TEST_F(FDLinkTest, AResetReadReportsTheErrorNumber) {
    SocketPair pair;
    auto link = make(pair.link());
    queue->async([&] {
        link->start(queue);
        link->send(bytesOf("never read"), nullptr);
    });
    ASSERT_TRUE(testing::drain(*queue));
    // Closing with unread bytes resets the connection.
    char byte;
    ASSERT_EQ(::recv(pair.peer(), &byte, 1, 0), 1);
    ::close(pair.fds[1]);
    pair.fds[1] = -1;
    // Finished is the link's last report: once it is in, nothing writes to this test's recorder.
    ASSERT_TRUE(events.waitFor([](const auto& s) { return !s.texts.empty(); }));
    const auto closes = events.snapshot().closes;
    ASSERT_EQ(closes.size(), 1u) << "the close comes before finished";
    EXPECT_EQ(closes[0], "USB error " + std::to_string(ECONNRESET));
}

TEST_F(FDLinkTest, AWriteToAPeerThatStoppedReadingFailsWithEPIPEOnce) {
    SocketPair pair;
    ASSERT_EQ(::shutdown(pair.peer(), SHUT_RD), 0);
    auto link = make(pair.link());
    Completions completions(queue);
    queue->async([&] {
        link->start(queue);
        link->send(bytesOf("lost"), completions.make());
        link->send(bytesOf("lost too"), completions.make());
    });
    ASSERT_TRUE(completions.waitFor(2));
    ASSERT_TRUE(events.waitClosed());
    // The read side ends too when the peer goes; that must not report again.
    ::close(pair.fds[1]);
    pair.fds[1] = -1;
    testing::drain(*queue);
    const auto state = events.snapshot();
    EXPECT_EQ(state.closes, (std::vector<std::optional<std::string>>{"USB write error 32"}));
    EXPECT_EQ(state.texts, std::vector<std::string>{"finished"});
}

TEST_F(FDLinkTest, CloseThenLateWriteCompletionsRunOnceWithoutASecondClose) {
    SocketPair pair;
    auto link = make(pair.link());
    Completions completions(queue);
    constexpr int kSends = 8;
    queue->async([&] {
        link->start(queue);
        // More than the socket buffer takes: most writes are still pending at the close.
        for (int i = 0; i < kSends; ++i) link->send(Bytes(1 << 20, std::uint8_t(i)), completions.make());
        link->close();
        link->send(bytesOf("after"), completions.make());
    });
    ASSERT_TRUE(completions.waitFor(kSends + 1));
    EXPECT_TRUE(pair.peerSeesEnd());
    testing::drain(*queue);
    EXPECT_EQ(completions.count(), kSends + 1);
    EXPECT_EQ(events.snapshot().closes, (std::vector<std::optional<std::string>>{std::nullopt}));
    EXPECT_EQ(events.snapshot().texts, std::vector<std::string>{"finished"});
}

TEST_F(FDLinkTest, ALinkClosedOrDroppedBeforeStartClosesItsDescriptor) {
    {
        SocketPair pair;
        auto link = make(pair.link());
        link->close();
        EXPECT_TRUE(pair.peerSeesEnd());
        EXPECT_EQ(events.snapshot().closes, (std::vector<std::optional<std::string>>{std::nullopt}));
        int completions = 0;
        link->send(bytesOf("x"), [&] { ++completions; });
        EXPECT_EQ(completions, 1);
        link->start(queue);
        EXPECT_EQ(events.snapshot().ready, 0) << "a finished link never starts";
    }
    {
        SocketPair pair;
        auto link = std::make_shared<FDLink>(pair.link(), TransportKind::usb);
        link.reset();
        EXPECT_TRUE(pair.peerSeesEnd());
    }
    {
        SocketPair pair;
        auto link = make(pair.link());
        queue->async([&] { link->start(queue); });
        ASSERT_TRUE(testing::drain(*queue));
        link.reset();  // dropped while running: the descriptor still closes
        EXPECT_TRUE(pair.peerSeesEnd());
    }
}

// A device that sends faster than the link's queue takes the bytes in: the link stops reading
// at its bound, so the bytes wait in the socket and the sender stalls, and it reads on, in
// order, once the queue has worked through what it was given.
TEST(FDLinkBackPressure, StopsReadingWhileItsQueueIsBehindAndReadsOnAsItCatchesUp) {
    constexpr std::size_t kTotal = 24 << 20;
    // The link's bound, one read in flight and what the socket itself buffers.
    constexpr std::size_t kMostAhead = ReceiveBacklog::kLimit + (2 << 20);
    SocketPair pair;
    ASSERT_EQ(::fcntl(pair.peer(), F_SETFL, O_NONBLOCK), 0);
    auto queue = std::make_shared<ManualQueue>("brivel.net");
    auto link = std::make_shared<FDLink>(pair.link(), TransportKind::usb);
    std::size_t delivered = 0;
    bool inOrder = true;
    link->onData = [&](ByteView bytes) {
        for (std::size_t i = 0; i < bytes.size(); ++i) inOrder &= bytes[i] == std::uint8_t((delivered + i) % 251);
        delivered += bytes.size();
    };
    link->onClose = [](std::optional<std::string>) {};
    link->start(queue);

    std::size_t written = 0;
    Bytes chunk(64 * 1024);
    auto writeSome = [&] {
        while (written < kTotal) {
            const std::size_t size = std::min(chunk.size(), kTotal - written);
            for (std::size_t i = 0; i < size; ++i) chunk[i] = std::uint8_t((written + i) % 251);
            const ssize_t sent = ::send(pair.peer(), chunk.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent <= 0) return;
            written += std::size_t(sent);
        }
    };

    // The queue does not run: the sender must stall once the link has stopped reading.
    const std::size_t stalledAt = testing::waitUntilSettled([&] {
        writeSome();
        return written;
    }, kTotal);
    EXPECT_LT(stalledAt, kMostAhead) << "the link read on while its queue held everything it read";

    // As the queue catches up the link reads again, never far ahead of it.
    std::size_t mostAhead = 0;
    ASSERT_TRUE(testing::pumpUntil(*queue, [&] {
        writeSome();
        mostAhead = std::max(mostAhead, written - delivered);
        return delivered == kTotal;
    }, std::chrono::seconds(60)));
    EXPECT_TRUE(inOrder);
    EXPECT_LT(mostAhead, kMostAhead);
    link->close();
    queue->runUntilIdle();
}

}  // namespace
}  // namespace brivel
