#include "host/TcpLanListener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/Log.hpp"
#include "base/ManualQueue.hpp"
#include "host/HostController.hpp"
#include "support/host/FakeHostParts.hpp"
#include "support/host/FakeHostPlatform.hpp"
#include "support/links/QueueWaits.hpp"

namespace brivel {
namespace {

using namespace std::chrono_literals;

// Collects what the listener and its links report, for a test thread that waits on it.
struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    int ready = 0;
    std::vector<std::string> failures;
    std::vector<ByteLinkPtr> links;
    Bytes received;
    bool linkReady = false;

    template <class F>
    void update(F&& change) {
        {
            std::lock_guard lock(mutex);
            change(*this);
        }
        changed.notify_all();
    }
    template <class P>
    bool waitFor(P&& done, std::chrono::milliseconds limit = 5000ms) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return done(*this); });
    }
};

// A ManualQueue that tells the test's events of every task put on it: for work another thread
// schedules there without a word.
class TellingQueue : public Queue {
public:
    TellingQueue(std::shared_ptr<ManualQueue> inner, Events& events)
        : Queue(inner->label()), inner_(std::move(inner)), events_(events) {}
    void async(std::function<void()> task) override {
        inner_->async(std::move(task));
        events_.update([](Events&) {});
    }
    Cancelable after(double seconds, std::function<void()> task) override {
        auto handle = inner_->after(seconds, std::move(task));
        events_.update([](Events&) {});
        return handle;
    }
    bool isCurrent() const override { return inner_->isCurrent(); }
    double now() const override { return inner_->now(); }

private:
    std::shared_ptr<ManualQueue> inner_;
    Events& events_;
};

// A plain blocking client socket connected to the listener over the given loopback address.
class Client {
public:
    Client(int family, std::uint16_t port) {
        fd_ = socket(family, SOCK_STREAM, 0);
        if (family == AF_INET) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        } else {
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(port);
            address.sin6_addr = in6addr_loopback;
            connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        }
        timeval timeout{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~Client() { close(fd_); }
    bool connected() const { return connected_; }
    void send(std::string_view text) { ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size())); }
    std::string receive(std::size_t count) {
        std::string text;
        char buffer[256];
        while (text.size() < count) {
            const ssize_t n = recv(fd_, buffer, std::min(sizeof buffer, count - text.size()), 0);
            if (n <= 0) break;
            text.append(buffer, std::size_t(n));
        }
        return text;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

class TcpLanListenerTest : public ::testing::Test {
protected:
    // Links hold sockets of the network queue's thread: they go while that thread still runs,
    // and whatever they leave behind is finished there before the queue stops.
    void TearDown() override {
        std::vector<ByteLinkPtr> links;
        events.update([&](Events& e) { links.swap(e.links); });
        links.clear();
        drain();
    }

    void drain() { ASSERT_TRUE(testing::drain(*net)); }

    LanListenerPtr startListener() {
        auto listener = makeTcpLanListener(net);
        if (!listener) return nullptr;
        listener->onReady = [ev = shared] { ev->update([](Events& e) { ++e.ready; }); };
        listener->onFailed = [ev = shared](std::string error) { ev->update([&](Events& e) { e.failures.push_back(error); }); };
        listener->onConnection = [ev = shared](ByteLinkPtr link) { ev->update([&](Events& e) { e.links.push_back(link); }); };
        listener->start(net);
        return listener;
    }

    // Held by every callback: the network thread may still report while the fixture goes.
    std::shared_ptr<Events> shared = std::make_shared<Events>();
    Events& events = *shared;
    QueuePtr net = makeThreadQueue("brivel.net");
};

TEST_F(TcpLanListenerTest, AcceptsIPv4AndIPv6AsLanLinks) {
    auto listener = startListener();
    ASSERT_TRUE(listener);
    ASSERT_NE(listener->port(), 0);
    ASSERT_TRUE(events.waitFor([](Events& e) { return e.ready == 1; }));

    Client v4(AF_INET, listener->port());
    Client v6(AF_INET6, listener->port());
    ASSERT_TRUE(v4.connected());
    ASSERT_TRUE(v6.connected());
    ASSERT_TRUE(events.waitFor([](Events& e) { return e.links.size() == 2; }));
    std::set<std::string> addresses;
    for (auto& link : events.links) {
        EXPECT_EQ(link->kind(), TransportKind::lan);
        addresses.insert(link->peerAddress());
    }
    // An IPv4 peer of the dual-stack socket reads as IPv4, not as a mapped IPv6 address.
    EXPECT_EQ(addresses, (std::set<std::string>{"127.0.0.1", "::1"}));
    EXPECT_TRUE(events.failures.empty());
    listener->cancel();
}

TEST_F(TcpLanListenerTest, AcceptedLinkCarriesBytesBothWays) {
    auto listener = startListener();
    ASSERT_TRUE(listener);
    Client client(AF_INET, listener->port());
    ASSERT_TRUE(events.waitFor([](Events& e) { return e.links.size() == 1; }));
    ByteLinkPtr link = events.links[0];
    link->onReady = [ev = shared] { ev->update([](Events& e) { e.linkReady = true; }); };
    link->onData = [ev = shared](ByteView bytes) {
        ev->update([&](Events& e) { e.received.insert(e.received.end(), bytes.begin(), bytes.end()); });
    };
    link->onClose = [](std::optional<std::string>) {};
    net->async([link, net = net] { link->start(net); });
    ASSERT_TRUE(events.waitFor([](Events& e) { return e.linkReady; }));

    client.send("hello host");
    ASSERT_TRUE(events.waitFor([](Events& e) { return e.received.size() == 10; }));
    EXPECT_EQ(stringOf(events.received), "hello host");
    net->async([link] { link->send(bytesOf("hello viewer"), [] {}); });
    EXPECT_EQ(client.receive(12), "hello viewer");
    net->async([link] { link->close(); });
    listener->cancel();
}

TEST_F(TcpLanListenerTest, CanceledListenerReportsNothingAndStopsListening) {
    auto listener = startListener();
    ASSERT_TRUE(listener);
    ASSERT_TRUE(events.waitFor([](Events& e) { return e.ready == 1; }));
    listener->cancel();
    drain();  // the close runs on the network queue

    Client late(AF_INET, listener->port());
    EXPECT_FALSE(late.connected());
    EXPECT_TRUE(events.links.empty());
    EXPECT_TRUE(events.failures.empty());
}

// Runs in a process of its own: it uses up every descriptor so that accepting fails. Reports
// and the pause between attempts go through a ManualQueue, so the test moves the pause's clock.
int pauseWhileDescriptorsRunOut() {
    rlimit limit{256, 256};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
    QueuePtr net = makeThreadQueue("brivel.net");  // first made, last gone: links hold its sockets
    Events events;
    std::vector<std::string> lines;
    log::setSink([&](log::Level, std::string_view line) { events.update([&](Events&) { lines.emplace_back(line); }); });
    auto logged = [&] {
        std::lock_guard lock(events.mutex);
        return lines;
    };
    // For conditions checked under the events' lock.
    auto loggedLines = [&] { return lines.size(); };
    auto reports = std::make_shared<ManualQueue>("reports");
    // The pause is scheduled from the network thread, which tells nobody else: the listener's
    // queue tells the test of each task put on it.
    auto telling = std::make_shared<TellingQueue>(reports, events);
    auto until = [&](const std::function<bool()>& condition) {
        return events.waitFor([&](Events&) { return condition(); }, 10000ms);
    };
    auto listener = makeTcpLanListener(net);
    if (!listener) return 11;
    const auto port = listener->port();
    listener->onReady = [&] { ++events.ready; };
    listener->onFailed = [&](std::string error) { events.failures.push_back(error); };
    listener->onConnection = [&](ByteLinkPtr link) { events.links.push_back(link); };
    listener->start(telling);
    if (!testing::pumpUntil(*reports, [&] { return events.ready == 1; })) return 12;
    // Under UBSan every first check of an object's dynamic type looks at its memory through a
    // pipe, which a process without descriptors cannot open: what the pause does with no
    // descriptor left is done once here first.
    reports->after(kAcceptBackoffSeconds, [] {});
    reports->advance(kAcceptBackoffSeconds);

    // The client's socket exists before the descriptors run out; it connects afterwards.
    const int first = socket(AF_INET, SOCK_STREAM, 0);
    std::vector<int> spare;
    for (int fd; (fd = dup(0)) >= 0;) spare.push_back(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(first, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 13;
    // The shortage is told once; the next attempt waits for the pause.
    if (!until([&] { return loggedLines() == 1 && reports->clock()->pendingCount() == 1; })) return 14;
    std::fprintf(stderr, "logged: %s\n", logged()[0].c_str());
    // Attempts while it lasts say nothing more.
    for (int attempt = 0; attempt < 3; ++attempt) {
        reports->advance(kAcceptBackoffSeconds - 0.01);
        if (reports->clock()->pendingCount() != 1 || !events.links.empty()) return 15;  // not before the pause
        reports->advance(0.01);
        if (!until([&] { return reports->clock()->pendingCount() == 1; })) return 16;
    }
    if (!events.failures.empty() || logged().size() != 1) return 17;

    // Descriptors come back: the waiting connection is taken on the same port at the next attempt.
    for (int fd : spare) close(fd);
    reports->advance(kAcceptBackoffSeconds);
    if (!testing::pumpUntil(*reports, [&] { return events.links.size() == 1; })) return 18;
    Client second(AF_INET, port);
    if (!second.connected()) return 19;
    if (!testing::pumpUntil(*reports, [&] { return events.links.size() == 2; })) return 20;
    if (!events.failures.empty() || listener->port() != port) return 21;
    const auto all = logged();
    if (all.size() != 2) return 22;
    std::fprintf(stderr, "logged: %s\n", all[1].c_str());
    close(first);
    listener->cancel();
    log::setSink({});
    testing::runOn(net, [&] { events.links.clear(); });
    return 0;
}

TEST_F(TcpLanListenerTest, RunningOutOfDescriptorsPausesAcceptingOnTheSamePort) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(pauseWhileDescriptorsRunOut()), ::testing::ExitedWithCode(0),
                "logged: LAN connections not accepted: Too many open files; trying again every 0.5 s\n"
                "logged: LAN connections accepted again\n");
}

TEST_F(TcpLanListenerTest, NeedsAnAsioNetworkQueue) {
    EXPECT_EQ(makeTcpLanListener(std::make_shared<ManualQueue>("brivel.net")), nullptr);
}

// The whole path: a real listener behind the controller; a loopback connection arrives on the
// network queue as a LAN link, and the listener is advertised with its real port.
class LinkRecordingHost final : public HostController {
public:
    LinkRecordingHost(Dependencies dependencies, std::shared_ptr<Events> events)
        : HostController(std::move(dependencies)), events_(std::move(events)) {}

protected:
    void accept(ByteLinkPtr link) override {
        const bool onNet = netQueue()->isCurrent();
        events_->update([&](Events& e) {
            if (onNet) e.links.push_back(link);
        });
    }

private:
    std::shared_ptr<Events> events_;
};

TEST_F(TcpLanListenerTest, HostControllerAcceptsLoopbackConnectionsAsLanLinks) {
    auto main = std::make_shared<ManualQueue>("main");
    auto advertiser = std::make_shared<FakeServiceAdvertiser>();
    HostController::Dependencies d;
    d.mainQueue = main;
    d.makeQueue = [this](std::string) { return net; };
    d.account = std::make_shared<FakeHostAccount>("HOST-ID", main.get());
    d.permissions = std::make_shared<FakePermissions>();
    d.loginItem = std::make_shared<FakeLoginItem>();
    d.computerName = std::make_shared<FakeComputerName>("Studio");
    d.advertiser = advertiser;
    d.makeListener = makeTcpLanListener;
    d.makeUsbWatcher = [] { return std::make_shared<FakeUsbWatcher>(); };
    auto host = std::make_shared<LinkRecordingHost>(std::move(d), shared);
    main->async([&] { host->start(); });
    main->runUntilIdle();

    ASSERT_EQ(advertiser->live().size(), 1u);
    const auto port = advertiser->live()[0].port;
    ASSERT_NE(port, 0);
    // lanReady follows once the listener's report has hopped to the main queue.
    for (int turn = 0; turn < 500 && !*host->lanReady; ++turn) {
        drain();
        main->runUntilIdle();
    }
    EXPECT_TRUE(*host->lanReady);

    Client client(AF_INET6, port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(events.waitFor([](Events& e) { return e.links.size() == 1; }));
    EXPECT_EQ(events.links[0]->kind(), TransportKind::lan);
}

}  // namespace
}  // namespace brivel
