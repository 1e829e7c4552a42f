/*
 * Tests `WebSocketLink` against an in-process `FakeRelay`, which covers opening, routing of data
 * and text, slicing of writes, close reporting, message size limits, dropping of queued data, ping
 * timing, read backpressure and TLS trust. The fixture builds each link with `relayRequest` and
 * hooks a `LinkEvents` recorder to it before start. It starts the link on a thread queue and keeps
 * both until `TearDown`. Calls on a link are posted to that queue with `async`, and the tests wait
 * on the recorder or on the relay's stats. A few tests use a `ManualQueue` instead, so that queue
 * time moves only when the test advances it.
 */
#include "net/WebSocketLink.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>

#include "base/Log.hpp"
#include "base/ManualQueue.hpp"
#include "net/ReceiveBacklog.hpp"
#include "net/NetIo.hpp"
#include "net/Relay.hpp"
#include "support/links/LinkEvents.hpp"
#include "support/links/QueueWaits.hpp"
#include "support/relay/FakeRelay.hpp"
#include "support/relay/TestCertificate.hpp"

namespace brivel {
namespace {

using testing::Completions;
using test::FakeRelay;
using testing::LinkEvents;

// The pre-shared key is 32 bytes, each of value 7. `room()` derives the relay room from it, so the
// relay can be asked about the same room every link here joins.
const Bytes kPsk(32, 7);

std::string room() { return relayCredentials(kPsk).room; }

// Keeps a link beside the recorder attached to it, so the recorder outlives every callback the
// link makes.
struct Connected {
    std::shared_ptr<WebSocketLink> link;
    LinkEvents events;
};

class WebSocketLinkTest : public ::testing::Test {
protected:
    // The link and its recorder stay until TearDown, after the queue has run its last callback.
    Connected* open(const std::string& base, const std::string& role = "host", WebSocketLink::Options options = {}) {
        auto connected = std::make_unique<Connected>();
        connected->link = std::make_shared<WebSocketLink>(relayRequest(base, role, kPsk), options);
        // The recorder is attached before start, so no callback can fire unseen.
        connected->events.attach(*connected->link);
        connected->link->start(queue);
        opened.push_back(std::move(connected));
        return opened.back().get();
    }

    // The client sees the upgrade reply before the relay has registered the host; commands sent
    // to "all hosts" in between would reach nobody.
    Connected* openHost() {
        // The count is read before opening, so the wait below is for this host's acceptance and
        // not an earlier one.
        const int before = relay.stats().hostsAccepted;
        auto host = open(relay.baseURL());
        EXPECT_TRUE(host->events.waitReady());
        EXPECT_TRUE(relay.waitUntil([before](const auto& s) { return s.hostsAccepted > before; }));
        return host;
    }

    void TearDown() override {
        // Each close is posted to the link's queue like every other call on it. Draining then lets
        // the final callbacks run before the recorders are destroyed.
        for (auto& connected : opened) queue->async([link = connected->link] { link->close(); });
        testing::drain(*queue);
    }

    std::vector<std::unique_ptr<Connected>> opened;  // destroyed after the queue's thread is joined
    // Members are destroyed in reverse order: the relay first, then the queue, then the opened
    // links.
    QueuePtr queue = makeThreadQueue("brivel.net");
    FakeRelay relay;
};

TEST_F(WebSocketLinkTest, OpensWithTheRequestHeadersAndCarriesBinaryAndText) {
    auto host = open(relay.baseURL());
    ASSERT_TRUE(host->events.waitReady());
    auto viewer = open(relay.baseURL(), "viewer");
    ASSERT_TRUE(viewer->events.waitReady());

    // The relay's words arrive as text, never as data.
    ASSERT_TRUE(host->events.waitFor([](const auto& s) { return s.texts.size() == 1; }));
    // The viewer's arrival is told to the host as the text "peer-joined", and it adds nothing to
    // the host's data.
    EXPECT_EQ(host->events.snapshot().texts[0], "peer-joined");
    EXPECT_TRUE(host->events.snapshot().data.empty());

    queue->async([&] { host->link->send(bytesOf("to viewer"), nullptr); });
    queue->async([&] { viewer->link->send(bytesOf("to host"), nullptr); });
    // The waits count bytes: "to viewer" is 9 bytes and "to host" is 7.
    ASSERT_TRUE(viewer->events.waitData(9));
    ASSERT_TRUE(host->events.waitData(7));
    EXPECT_EQ(stringOf(viewer->events.snapshot().data), "to viewer");
    EXPECT_EQ(stringOf(host->events.snapshot().data), "to host");
    // The viewer's link does not raise the relay's count of accepted hosts.
    EXPECT_EQ(relay.stats().hostsAccepted, 1);
}

TEST_F(WebSocketLinkTest, WritesAreSlicedAt256KiBWithOneCompletionAfterTheLastSlice) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> messages;
    };
    // One exact slice stays one message. One byte more gives a second, 1-byte message. Three
    // slices plus 10 bytes give four messages.
    const std::vector<Case> cases{
        {262'144, {262'144}},
        {262'145, {262'144, 1}},
        {3 * 262'144 + 10, {262'144, 262'144, 262'144, 10}},
    };
    auto host = open(relay.baseURL());
    ASSERT_TRUE(host->events.waitReady());
    std::vector<std::size_t> expected;
    std::size_t total = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        Completions completions(queue);
        Bytes payload(c.size);
        // The byte pattern depends on the case size, so bytes from one case cannot pass for
        // another's.
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = std::uint8_t(i * 31 + c.size);
        // The payload is copied into the task, so the bytes sent belong to the queued call.
        queue->async([&, payload] { host->link->send(payload, completions.make()); });
        ASSERT_TRUE(completions.waitFor(1));
        total += c.size;
        // The relay keeps the sizes for the room across all cases, so the expected list grows case
        // by case.
        expected.insert(expected.end(), c.messages.begin(), c.messages.end());
        ASSERT_TRUE(relay.waitForHostBytes(room(), total));
        EXPECT_EQ(relay.hostMessageSizes(room()), expected);
        EXPECT_EQ(completions.count(), 1);
        EXPECT_EQ(completions.offQueue(), 0) << "completions run on the link's queue";
        const Bytes received = relay.receivedFromHost(room());
        // The relay's buffer holds every case so far, so only its last `c.size` bytes are
        // compared.
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), received.end() - std::ptrdiff_t(c.size)));
    }
}

TEST_F(WebSocketLinkTest, ServerCloseCodeIsReportedOnce) {
    auto host = openHost();
    relay.closeHosts(4000);
    ASSERT_TRUE(host->events.waitClosed());
    // Let the task's own end arrive too; it must not report again.
    ASSERT_TRUE(relay.waitUntil([](const auto& s) { return s.hostsOnline == 0; }));
    ASSERT_TRUE(testing::drain(*queue));
    const auto closes = host->events.snapshot().closes;
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0], "Relay closed (4000)");
}

TEST_F(WebSocketLinkTest, AMessageOverTheLimitEndsTheLink) {
    auto host = openHost();
    // One byte over the limit must close the link with a non-empty reason, and none of that
    // message may reach `onData`.
    relay.sendBinaryToHosts(Bytes(WebSocketLink::kMaxMessageSize + 1, 1));
    ASSERT_TRUE(host->events.waitClosed());
    const auto state = host->events.snapshot();
    ASSERT_EQ(state.closes.size(), 1u);
    ASSERT_TRUE(state.closes[0].has_value());
    EXPECT_FALSE(state.closes[0]->empty());
    EXPECT_TRUE(state.data.empty());
}

TEST_F(WebSocketLinkTest, AMessageAtTheLimitIsDelivered) {
    auto host = openHost();
    relay.sendBinaryToHosts(Bytes(WebSocketLink::kMaxMessageSize, 2));
    ASSERT_TRUE(host->events.waitData(WebSocketLink::kMaxMessageSize));
    EXPECT_TRUE(host->events.snapshot().closes.empty());
}

TEST_F(WebSocketLinkTest, CloseWithQueuedSendsRunsEachCompletionOnce) {
    auto host = open(relay.baseURL());
    ASSERT_TRUE(host->events.waitReady());
    Completions completions(queue);
    constexpr int kSends = 20;
    queue->async([&] {
        // Each 600,000-byte send spans three slices, so close comes while writes are still queued.
        // The two calls after close must still complete.
        for (int i = 0; i < kSends; ++i) host->link->send(Bytes(600'000, std::uint8_t(i)), completions.make());
        host->link->close();
        host->link->send(bytesOf("after"), completions.make());
        host->link->sendText("kick", completions.make());
    });
    ASSERT_TRUE(completions.waitFor(kSends + 2));
    ASSERT_TRUE(relay.waitUntil([](const auto& s) { return s.hostsOnline == 0; }));
    ASSERT_TRUE(testing::drain(*queue));
    EXPECT_EQ(completions.count(), kSends + 2);
    EXPECT_EQ(completions.offQueue(), 0);
    const auto closes = host->events.snapshot().closes;
    ASSERT_EQ(closes.size(), 1u);
    // A close asked for locally is reported once, with no reason.
    EXPECT_EQ(closes[0], std::nullopt);
}

// Writes for a viewer the relay no longer forwards to: those not yet begun never leave, the one
// under way ends whole, text still goes, and every completion runs once, in order.
TEST_F(WebSocketLinkTest, DroppedDataNeverLeavesAndStillCompletesInOrder) {
    auto host = openHost();
    relay.setHoldHostReads(true);  // the socket fills: most of the writes below have to wait
    constexpr int kWrites = 48;
    // Each write of 1,000,000 bytes spans four 262,144-byte slices, the last one partial.
    constexpr std::size_t kWriteSize = 1'000'000;  // four messages each
    Bytes stale;
    // Write `i` is filled with the byte value `i + 1`, so the prefix the relay received can be
    // matched against the start of this buffer.
    for (int i = 0; i < kWrites; ++i) stale.insert(stale.end(), kWriteSize, std::uint8_t(i + 1));
    queue->async([&] {
        for (int i = 0; i < kWrites; ++i)
            host->link->send(Bytes(stale.begin() + std::ptrdiff_t(i * kWriteSize),
                                   stale.begin() + std::ptrdiff_t((i + 1) * kWriteSize)),
                             host->events.completion(i));
        // Completions 0 to 47 belong to the writes, 48 to the text and 49 to "fresh", so the order
        // check below can use 0 to 49.
        host->link->sendText("kick", host->events.completion(kWrites));
        host->link->dropQueuedData();
        host->link->send(bytesOf("fresh"), host->events.completion(kWrites + 1));
    });
    // The drop has reached the socket's thread before the relay reads again.
    ASSERT_TRUE(testing::drain(*queue));
    ASSERT_TRUE(testing::drain(netIoQueue()));
    relay.setHoldHostReads(false);

    // Only the write under way went on; the kick followed it, and "fresh" after that.
    auto endsFresh = [](const Bytes& bytes) { return bytes.size() >= 5 && stringOf(Bytes(bytes.end() - 5, bytes.end())) == "fresh"; };
    // The wait ends once the last five bytes received are "fresh". Everything before them is what
    // survived the drop.
    ASSERT_TRUE(relay.waitForHostBytes(room(), endsFresh));
    EXPECT_EQ(relay.stats().kicks, 1);
    const Bytes received = relay.receivedFromHost(room());
    const std::size_t kept = received.size() - 5;
    // The kept bytes must be a prefix of the stale data and less than half of it.
    EXPECT_LT(kept, stale.size() / 2) << "the socket's queue was given up, not sent";
    EXPECT_TRUE(std::equal(received.begin(), received.begin() + std::ptrdiff_t(kept), stale.begin()));
    for (const auto size : relay.hostMessageSizes(room())) EXPECT_LE(size, WebSocketLink::kSliceSize);

    ASSERT_TRUE(host->events.waitFor([](const auto& s) { return s.completions.size() == kWrites + 2; }));
    std::vector<int> inOrder(kWrites + 2);
    std::iota(inOrder.begin(), inOrder.end(), 0);
    EXPECT_EQ(host->events.snapshot().completions, inOrder);
}

TEST_F(WebSocketLinkTest, SendBeforeStartCompletesAtOnce) {
    // This link is never started, so both sends must complete at once, on the caller's stack,
    // before the check below.
    WebSocketLink link(relayRequest(relay.baseURL(), "host", kPsk));
    int completions = 0;
    link.send(bytesOf("early"), [&] { ++completions; });
    link.sendText("kick", [&] { ++completions; });
    EXPECT_EQ(completions, 2);
}

TEST_F(WebSocketLinkTest, FailuresToOpenReportAReasonAndNeverReady) {
    relay.setRefuseUpgrades(true);
    auto refused = open(relay.baseURL());
    ASSERT_TRUE(refused->events.waitClosed());

    // A token of 64 '0' characters is sent in place of the derived one. Upgrades are allowed again
    // before this link starts, so the token is the only thing left to fail.
    auto wrongToken = std::make_shared<WebSocketLink>(
        RelayRequest{relay.baseURL() + "/host/" + room(), {{"X-Brivel-Token", std::string(64, '0')}}, 60});
    relay.setRefuseUpgrades(false);
    LinkEvents wrongTokenEvents;
    wrongTokenEvents.attach(*wrongToken);
    wrongToken->start(queue);
    ASSERT_TRUE(wrongTokenEvents.waitClosed());

    // The temporary relay is destroyed as the lambda returns, so its URL points at a port where
    // nothing listens.
    auto nothingListening = [&] {
        FakeRelay gone;
        return gone.baseURL();
    }();
    auto refusedConnection = open(nothingListening);
    ASSERT_TRUE(refusedConnection->events.waitClosed());

    // An `http` URL is refused before any connection, with its own fixed reason.
    auto badURL = open("http://127.0.0.1:1");
    ASSERT_TRUE(badURL->events.waitClosed());
    EXPECT_EQ(badURL->events.snapshot().closes[0], "unsupported URL");

    for (auto* events : {&refused->events, &wrongTokenEvents, &refusedConnection->events}) {
        const auto state = events->snapshot();
        EXPECT_EQ(state.ready, 0);
        ASSERT_EQ(state.closes.size(), 1u);
        ASSERT_TRUE(state.closes[0].has_value());
        EXPECT_FALSE(state.closes[0]->empty());
    }
    // At least the refused upgrade and the wrong token reach the relay and are counted there.
    EXPECT_GE(relay.stats().refused, 2);
}

TEST_F(WebSocketLinkTest, ASilentServerTimesTheOpeningOut) {
    relay.setStopAnswering(true);
    // The open timeout is 0.3 s, so the silent relay ends the attempt with the timeout message,
    // and ready never fires.
    auto host = open(relay.baseURL(), "host", {.openTimeout = 0.3, .pingInterval = 20});
    ASSERT_TRUE(host->events.waitClosed());
    EXPECT_EQ(host->events.snapshot().closes[0], "The request timed out.");
    EXPECT_EQ(host->events.snapshot().ready, 0);
}

TEST_F(WebSocketLinkTest, PingsGoOutEveryTwentySecondsOfQueueTime) {
    auto manual = std::make_shared<ManualQueue>("brivel.net");
    auto link = std::make_shared<WebSocketLink>(relayRequest(relay.baseURL(), "host", kPsk));
    LinkEvents events;
    events.attach(*link);
    link->start(manual);
    ASSERT_TRUE(testing::pumpUntil(*manual, [&] { return events.snapshot().ready == 1; }));
    // Queue time is advanced in two steps to reach 20 seconds exactly, and the first ping is
    // awaited only then.
    manual->advance(19.9);
    manual->advance(0.1);
    ASSERT_TRUE(relay.waitUntil([](const auto& s) { return s.pings >= 1; }));
    manual->advance(20);
    ASSERT_TRUE(relay.waitUntil([](const auto& s) { return s.pings >= 2; }));
    link->close();
    const int pings = relay.stats().pings;
    manual->advance(60);
    // After close, 60 more seconds of queue time leave no timer pending and send no further ping.
    EXPECT_EQ(manual->clock()->pendingCount(), 0u) << "the ping timer stops with the link";
    EXPECT_LE(relay.stats().pings, pings);
}

// A relay that forwards faster than the link's queue takes the messages in: the socket thread
// stops reading at the link's bound, and reads on, in order, once the queue catches up.
TEST_F(WebSocketLinkTest, StopsReadingWhileItsQueueIsBehindAndReadsOnAsItCatchesUp) {
    // Each of the 96 messages is one slice long. Every byte's value is its offset in the whole
    // stream modulo 251, so a lost, repeated or reordered chunk fails the `onData` check.
    constexpr std::size_t kMessage = WebSocketLink::kSliceSize, kMessages = 96, kTotal = kMessage * kMessages;
    auto manual = std::make_shared<ManualQueue>("brivel.net");
    auto link = std::make_shared<WebSocketLink>(relayRequest(relay.baseURL(), "host", kPsk));
    bool ready = false;
    std::size_t delivered = 0;
    bool inOrder = true;
    link->onReady = [&] { ready = true; };
    link->onData = [&](ByteView bytes) {
        for (std::size_t i = 0; i < bytes.size(); ++i) inOrder &= bytes[i] == std::uint8_t((delivered + i) % 251);
        delivered += bytes.size();
    };
    link->onClose = [](std::optional<std::string>) {};
    link->start(manual);
    ASSERT_TRUE(testing::pumpUntil(*manual, [&] { return ready; }));
    ASSERT_TRUE(relay.waitUntil([](const auto& s) { return s.hostsAccepted == 1; }));

    for (std::size_t message = 0; message < kMessages; ++message) {
        Bytes bytes(kMessage);
        for (std::size_t i = 0; i < kMessage; ++i) bytes[i] = std::uint8_t((message * kMessage + i) % 251);
        relay.sendBinaryToHosts(std::move(bytes));
    }
    // The queue does not run: each message read waits there as one task (beside the ping timer).
    const std::size_t queued =
        testing::waitUntilSettled([&] { return manual->clock()->pendingCount(); }, kMessages);
    // With the queue stopped, pending tasks may reach at most the backlog limit in messages plus
    // two, not all 96 messages.
    EXPECT_LE(queued, ReceiveBacklog::kLimit / kMessage + 2) << "the link read on while its queue held everything";

    // Pumping the queue drains the backlog, so the socket thread must resume and deliver every
    // byte in order.
    ASSERT_TRUE(testing::pumpUntil(*manual, [&] { return delivered == kTotal; }, std::chrono::seconds(60)));
    EXPECT_TRUE(inOrder);
    link->close();
    manual->runUntilIdle();
}

// TLS: the relay's certificate must chain to a trusted root and name the host.
class WebSocketLinkTlsTest : public WebSocketLinkTest {
protected:
    void SetUp() override {
        // The trust file is named with the process id, so runs at the same time use separate
        // files.
        certificateFile = std::filesystem::temp_directory_path() /
                          ("brivel-relay-ca-" + std::to_string(::getpid()) + ".pem");
        std::ofstream(certificateFile) << certificate.certificatePem;
    }
    void TearDown() override {
        ::unsetenv("SSL_CERT_FILE");
        std::filesystem::remove(certificateFile);
    }

    test::TestCertificate certificate = test::TestCertificate::selfSigned({"localhost", "IP:127.0.0.1"});
    FakeRelay tlsRelay{FakeRelay::Options{.certificatePem = certificate.certificatePem,
                                          .privateKeyPem = certificate.privateKeyPem}};
    std::filesystem::path certificateFile;
};

TEST_F(WebSocketLinkTlsTest, AnUntrustedCertificateFailsTheConnection) {
    // No `SSL_CERT_FILE` is set here, so the self-signed certificate chains to no trusted root and
    // the reason must mention "certificate".
    auto host = open(tlsRelay.baseURL("localhost"));
    ASSERT_TRUE(host->events.waitClosed());
    EXPECT_EQ(host->events.snapshot().ready, 0);
    ASSERT_TRUE(host->events.snapshot().closes[0].has_value());
    EXPECT_NE(host->events.snapshot().closes[0]->find("certificate"), std::string::npos)
        << *host->events.snapshot().closes[0];
}

TEST_F(WebSocketLinkTlsTest, ATrustedCertificateOpensByNameAndByAddress) {
    // OpenSSL's own override of the default store: the throwaway certificate becomes the root.
    ::setenv("SSL_CERT_FILE", certificateFile.c_str(), 1);
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        auto link = open(tlsRelay.baseURL(host));
        ASSERT_TRUE(link->events.waitReady());
        queue->async([&] { link->link->send(bytesOf("sealed"), nullptr); });
        ASSERT_TRUE(tlsRelay.waitForHostBytes(room(), 6));
        queue->async([&] { link->link->close(); });
        ASSERT_TRUE(link->events.waitClosed());
        // Each pass waits for the relay to drop the host before the next one joins the same room.
        ASSERT_TRUE(tlsRelay.waitUntil([](const auto& s) { return s.hostsOnline == 0; }));
    }
}

TEST_F(WebSocketLinkTlsTest, ATrustedCertificateForAnotherNameFails) {
    auto other = test::TestCertificate::selfSigned({"relay.example"});
    // The trust file now holds a certificate for "relay.example", and that relay is reached as
    // "localhost". The chain is trusted, but the name does not match.
    std::ofstream(certificateFile) << other.certificatePem;
    FakeRelay otherRelay{FakeRelay::Options{.certificatePem = other.certificatePem, .privateKeyPem = other.privateKeyPem}};
    ::setenv("SSL_CERT_FILE", certificateFile.c_str(), 1);
    auto host = open(otherRelay.baseURL("localhost"));
    ASSERT_TRUE(host->events.waitClosed());
    EXPECT_EQ(host->events.snapshot().ready, 0);
}

// A refused handshake is named in the log once, not on every reconnect of every viewer's relay
// host, and the first handshake that succeeds again says so once.
TEST_F(WebSocketLinkTlsTest, ARefusedHandshakeIsLoggedOnceWithItsReason) {
    std::mutex mutex;
    std::vector<std::string> lines;
    // Only lines that begin with "Relay TLS" are kept. The sink is called from other threads, so
    // it takes the mutex.
    log::setSink([&](log::Level, std::string_view line) {
        std::lock_guard lock(mutex);
        if (line.rfind("Relay TLS", 0) == 0) lines.emplace_back(line);
    });
    struct SinkReset {
        // The sink is reset when the test's scope ends, even if an assertion returns early.
        ~SinkReset() { log::setSink({}); }
    } resetSink;
    auto logged = [&] {
        std::lock_guard lock(mutex);
        // Takes the lines gathered so far and leaves the list empty, so each check sees only its
        // own lines.
        return std::exchange(lines, {});
    };
    auto attempt = [&](FakeRelay& server, bool opens) {
        auto link = open(server.baseURL("localhost"));
        if (opens) {
            EXPECT_TRUE(link->events.waitReady()) << ::testing::PrintToString(link->events.snapshot().closes);
            queue->async([link] { link->link->close(); });
        }
        EXPECT_TRUE(link->events.waitClosed());
        // The next host of the same room must not meet this one still registered.
        if (opens) {
            EXPECT_TRUE(server.waitUntil([](const auto& s) { return s.hostsOnline == 0; }));
        }
    };
    // A file of its own for each trusted certificate: the client's context is remade when the
    // file changes, and two writes within one clock tick can leave the same time stamp.
    std::vector<std::filesystem::path> trustFiles;
    auto trust = [&](const test::TestCertificate* served) {
        if (!served) {
            ::unsetenv("SSL_CERT_FILE");
            return;
        }
        const auto& file = trustFiles.emplace_back(certificateFile.string() + "." + std::to_string(trustFiles.size()));
        std::ofstream(file) << served->certificatePem;
        ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    };
    struct Case {
        const char* what;
        test::TestCertificate served;
        bool trusted;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"unknown certificate", test::TestCertificate::selfSigned({"localhost"}), false, "self-signed certificate"},
        {"wrong name", test::TestCertificate::selfSigned({"relay.example"}), true, "hostname mismatch"},
        {"expired", test::TestCertificate::selfSigned({"localhost"}, -3 * 86400, -86400), true, "certificate has expired"},
    };
    std::vector<std::unique_ptr<FakeRelay>> servers;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto& server = *servers.emplace_back(std::make_unique<FakeRelay>(
            FakeRelay::Options{.certificatePem = c.served.certificatePem, .privateKeyPem = c.served.privateKeyPem}));
        trust(c.trusted ? &c.served : nullptr);
        // Two failed attempts per case must still log just one line between them.
        attempt(server, false);
        attempt(server, false);
        EXPECT_EQ(logged(), std::vector<std::string>{"Relay TLS handshake with localhost:" +
                                                     std::to_string(server.port()) + " failed: " + c.reason});
    }

    // The unknown certificate becomes trusted: one line says the handshake works again.
    trust(&cases[0].served);
    // Both attempts now succeed, and only the first success logs that the handshake works again.
    attempt(*servers[0], true);
    attempt(*servers[0], true);
    EXPECT_EQ(logged(), std::vector<std::string>{"Relay TLS handshake with localhost:" +
                                                 std::to_string(servers[0]->port()) + " succeeds again"});
    for (const auto& file : trustFiles) std::filesystem::remove(file);
}

}  // namespace
}  // namespace brivel
