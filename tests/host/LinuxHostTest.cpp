/*
 * Tests the Linux host on real system services. One test builds a controller from
 * linuxHostDependencies over an account store with a fake keychain and HTTP transport; it checks
 * identity, the network queue, the listener and the autostart entry, and the Avahi advert when
 * enabled. Desktop tests add addLinuxDesktop's X parts and drive a viewer over a memory link. Each
 * test gets a private XDG_CONFIG_HOME temporary folder and restores the old value afterwards.
 * Checks wait on the manual main queue and the controller's network queue through settle, drain
 * and pumpUntil.
 */
#include "host/LinuxHost.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "base/ManualQueue.hpp"
#include "net/Relay.hpp"
#include "net/RelaySocket.hpp"
#include "support/host/OpenHost.hpp"
#include "session/StreamSession.hpp"
#include "support/account/FakeHttpTransport.hpp"
#include "support/host/AvahiBrowse.hpp"
#include "support/host/FakeHostParts.hpp"
#include "support/host/FakeHostPlatform.hpp"
#include "support/keychain/FakeKeychain.hpp"
#include "support/links/MemoryLink.hpp"
#include "support/links/QueueWaits.hpp"
#include "support/links/Recorder.hpp"

namespace brivel {
namespace {

using test::OpenHost;

namespace fs = std::filesystem;

// The port of the service that the private Avahi daemon resolves for `name` with TXT id=`id`.
std::optional<int> browsePort(const std::string& name, const std::string& id) {
    auto matches = [&](const testing::BrowsedService& service) {
        // A service matches on its name and on a TXT record that starts with the quoted id entry;
        // rfind at position 0 tests for a prefix.
        return service.name == name && service.txt.rfind("\"id=" + id + "\"", 0) == 0;
    };
    // Browsing stops once any service matches. The returned list is then searched again, and
    // nullopt comes back when none matches.
    for (const auto& service : testing::browseAvahiUntil("_brivel._tcp", [&](const testing::BrowsedServices& found) {
             return std::any_of(found.begin(), found.end(), matches);
         }))
        if (matches(service)) return service.port;
    return std::nullopt;
}

class LinuxHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The old value is kept so TearDown can restore it, or unset the variable if there was
        // none.
        if (const char* value = std::getenv("XDG_CONFIG_HOME")) savedConfig_ = value;
        char pattern[] = "/tmp/brivel-linux-host.XXXXXX";
        // mkdtemp fills in the XXXXXX of the writable pattern and creates the folder.
        config_ = mkdtemp(pattern);
        setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
        // The token provider is cleared so no earlier test's provider is seen; this test expects
        // start to yield the stored token.
        setAccountTokenProvider({});
    }
    void TearDown() override {
        if (savedConfig_)
            setenv("XDG_CONFIG_HOME", savedConfig_->c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        setAccountTokenProvider({});
        // The error_code overload keeps remove_all from throwing during teardown.
        std::error_code ignored;
        fs::remove_all(config_, ignored);
    }

    // Lets the network queue finish what it has, then runs the main queue's due work.
    void settle(const QueuePtr& net) {
        // Fails the test if the network queue has not drained within five seconds; the main
        // queue's due work runs only after that.
        ASSERT_TRUE(testing::drain(*net, std::chrono::seconds(5)));
        main->runUntilIdle();
    }

    std::shared_ptr<ManualQueue> main = std::make_shared<ManualQueue>("main");
    fs::path config_;
    std::optional<std::string> savedConfig_;
};

// The real Linux services behind the controller: the account store's identity and token, the
// dual-stack listener, the autostart entry and, where the private daemon runs, Avahi.
TEST_F(LinuxHostTest, StartsOnTheRealServices) {
    auto keychain = std::make_shared<testing::FakeKeychain>();
    // The token is saved before the store is made, so the start can find "T1".
    ASSERT_TRUE(keychain->save(bytesOf("T1"), Keychain::tokenItem));
    auto transport = std::make_shared<testing::FakeHttpTransport>();
    auto store = AccountStore::create({main, keychain, nullptr, transport});
    auto host = HostController::create(linuxHostDependencies(main, store));

    EXPECT_EQ(host->hostID(), store->deviceID());
    EXPECT_FALSE(host->hostName().empty());
    EXPECT_EQ(host->netQueue()->label(), "brivel.net");
    // The configuration folder is new, so no autostart entry exists yet.
    EXPECT_FALSE(*host->launchAtLogin);

    main->async([&] { host->start(); });
    main->runUntilIdle();
    EXPECT_EQ(accountToken(), "T1");
    EXPECT_FALSE(transport->routes().empty()) << "the start refresh asks the account server";

    // Up to 200 settle rounds, each draining for at most five seconds, wait for the listener to
    // report ready.
    for (int turn = 0; turn < 200 && !*host->lanReady; ++turn) settle(host->netQueue());
    EXPECT_TRUE(*host->lanReady);

    main->async([&] { host->setLaunchAtLogin(true); });
    main->runUntilIdle();
    EXPECT_TRUE(*host->launchAtLogin);
    // The autostart entry is written under the private configuration folder set up in SetUp.
    EXPECT_TRUE(fs::exists(config_ / "autostart" / "com.marbleway.brivel.desktop"));
    main->async([&] { host->setLaunchAtLogin(false); });
    main->runUntilIdle();
    EXPECT_FALSE(*host->launchAtLogin);

    // The Avahi part runs only when BRIVEL_TEST_AVAHI is set.
    if (std::getenv("BRIVEL_TEST_AVAHI")) {
        auto port = browsePort(host->hostName(), host->hostID());
        ASSERT_TRUE(port) << "the listener was not advertised";
        // Connecting over IPv6 loopback to the advertised port shows that the listener is bound to
        // that port.
        const int fd = socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(std::uint16_t(*port));
        address.sin6_addr = in6addr_loopback;
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
            << "the advertised port is the listener's";
        close(fd);
    }
    // The host is released before the store, and the final run executes whatever work their
    // release posted.
    host.reset();
    store.reset();
    main->runUntilIdle();
}

// What reached the viewer, written on the network thread.
struct AtViewer {
    // These fields are written from the network queue through the Recorder and read as snapshots
    // from the test.
    std::vector<ControlMessage> messages;
    int frames = 0;
    bool closed = false;

    // Collects the reasons of Ended messages in the order they arrived.
    std::vector<std::string> endings() const {
        std::vector<std::string> out;
        for (const auto& message : messages)
            if (auto ended = message.as<ControlMessage::Ended>()) out.push_back(ended->reason);
        return out;
    }
    template <class Kind>
    bool got() const {
        // The template keyword is needed because m's type depends on the generic lambda's
        // parameter.
        return std::any_of(messages.begin(), messages.end(), [](const auto& m) { return m.template is<Kind>(); });
    }
};

// The real desktop wiring of this program on the X server named by DISPLAY, under a controller
// whose account holds one viewer ("A"), with the test's viewer on a memory link.
class LinuxHostDesktopTest : public LinuxHostTest {
protected:
    void SetUp() override {
        LinuxHostTest::SetUp();
        if (const char* value = std::getenv("DISPLAY")) savedDisplay_ = value;
    }
    void TearDown() override {
        if (host) {
            // Teardown order matters: signing out ends the sessions first, then the viewer's
            // channel is closed. Only when readyPhones is empty and the network queue has drained
            // are the host and viewer released.
            main->async([this] { host->deliverAccount(std::nullopt); });
            testing::pumpUntil(*main, [this] { return host->sessions->empty(); }, std::chrono::seconds(20));
            if (viewer) viewer->close("Test over");
            testing::pumpUntil(*main, [this] { return host->readyPhones->empty(); }, std::chrono::seconds(20));
            EXPECT_TRUE(testing::drain(*host->netQueue(), std::chrono::seconds(20)));
            host.reset();
            viewer.reset();
            main->runUntilIdle();
        }
        if (savedDisplay_)
            setenv("DISPLAY", savedDisplay_->c_str(), 1);
        else
            unsetenv("DISPLAY");
        LinuxHostTest::TearDown();
    }

    // Wires this program's desktop and builds the controller; returns what the desktop lacks.
    std::vector<std::string> makeHost() {
        auto keychain = std::make_shared<testing::FakeKeychain>();
        // The store is kept as a member so it outlives the controller built on it.
        store = AccountStore::create({main, keychain, nullptr, std::make_shared<testing::FakeHttpTransport>()});
        auto dependencies = linuxHostDependencies(main, store);
        // The account, advertiser, USB watcher and relay socket are replaced with fakes, so only
        // the desktop parts added below are real.
        dependencies.account = account;
        dependencies.advertiser = std::make_shared<FakeServiceAdvertiser>();
        dependencies.makeUsbWatcher = [] { return std::make_shared<FakeUsbWatcher>(); };
        dependencies.makeRelaySocket = [](const RelayRequest&) -> RelaySocketPtr {
            return std::make_shared<test::SilentRelaySocket>();
        };
        // addLinuxDesktop fills dependencies.session and returns what it could not provide.
        // session is copied out before dependencies is moved into the host.
        auto missing = addLinuxDesktop(dependencies);
        session = dependencies.session;
        host = std::make_shared<OpenHost>(std::move(dependencies));
        // The key is set before the snapshot is delivered, so A becomes a pair.
        account->keys = {{"A", key}};
        AccountSnapshot snapshot;
        snapshot.thisDevice = account->id;
        AccountDevice phone;
        phone.id = "A";
        phone.name = "Pocket";
        phone.platform = AccountDevice::Platform::iphone;
        snapshot.devices = {phone};
        main->async([this, snapshot] {
            account->published.set(snapshot);
            host->deliverAccount(snapshot);
        });
        main->runUntilIdle();
        return missing;
    }

    // The viewer's channel to the host, ready.
    void connectViewer() {
        auto [hostLink, viewerLink] = testing::MemoryLink::makePair(TransportKind::lan);
        viewer = SecureChannel::make(SecureChannel::Role::viewer, viewerLink, host->netQueue());
        viewer->localViewerHello = ViewerHello{2, "A", "Pocket", {}};
        viewer->lookupPSK = [key = key](const std::string&) -> std::optional<Bytes> { return key; };
        // The callbacks capture the shared recorder by value, so they do not depend on the
        // fixture's members.
        viewer->onPacket = [seen = seen](const SecureChannel::Ptr&, const SecureChannel::Packet& packet) {
            seen->update([&](AtViewer& s) {
                if (auto message = std::get_if<ControlMessage>(&packet)) s.messages.push_back(*message);
                if (std::holds_alternative<VideoFrame>(packet)) ++s.frames;
            });
        };
        viewer->onClose = [seen = seen](const SecureChannel::Ptr&, const std::optional<std::string>&) {
            seen->update([](AtViewer& s) { s.closed = true; });
        };
        // deliverLink is posted on the network queue, and the viewer's handshake then starts.
        host->netQueue()->async([host = host, link = hostLink] { host->deliverLink(link); });
        viewer->start();
        // The channel counts as ready once readyPhones holds exactly one phone.
        ASSERT_TRUE(testing::pumpUntil(*main, [this] { return host->readyPhones->size() == 1; }))
            << "the channel did not become ready";
    }
    void send(ControlMessage message) {
        // Sends are posted on the network queue with copies of the viewer and the message.
        host->netQueue()->async([viewer = viewer, message] { viewer->send(message); });
    }
    bool waitAtViewer(const std::function<bool(const AtViewer&)>& condition) {
        // Runs the main queue for up to 20 s, testing a fresh snapshot of what the viewer got.
        return testing::pumpUntil(*main, [&] { return condition(seen->snapshot()); }, std::chrono::seconds(20));
    }

    // The same key is given to the account and to the viewer's lookupPSK, so the handshake
    // succeeds.
    const Bytes key = Bytes(32, 0x5A);
    std::shared_ptr<FakeHostAccount> account = std::make_shared<FakeHostAccount>("HOST-DEVICE-ID", main.get());
    AccountStorePtr store;
    StreamSession::Dependencies session;
    std::shared_ptr<OpenHost> host;
    SecureChannel::Ptr viewer;
    std::shared_ptr<testing::Recorder<AtViewer>> seen = std::make_shared<testing::Recorder<AtViewer>>();
    std::optional<std::string> savedDisplay_;
};

// A display without XTEST and MIT-SCREEN-SAVER: the host keeps running, says what it lacks,
// reports no input access, and a viewer's session in control mode starts and streams; its input
// goes nowhere, and no power is held.
TEST_F(LinuxHostDesktopTest, ADisplayWithoutXtestOrScreenSaverStillServesSessions) {
    const char* display = std::getenv("BRIVEL_TEST_DISPLAY_NO_XTEST");
    // Without a display name the test is skipped, except under CI, where a missing name means the
    // test services did not start, so it fails.
    if (!display || !*display) {
        if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
            FAIL() << "BRIVEL_TEST_DISPLAY_NO_XTEST is not set: the test services did not start";
        GTEST_SKIP() << "BRIVEL_TEST_DISPLAY_NO_XTEST is not set (start the test services)";
    }
    setenv("DISPLAY", display, 1);

    const auto missing = makeHost();
    // Exactly two parts are expected to be missing, input first and power second, each matched by
    // the start of its text.
    ASSERT_EQ(missing.size(), 2u);
    EXPECT_EQ(missing[0].rfind("No input control", 0), 0u) << missing[0];
    EXPECT_EQ(missing[1].rfind("No display power hold", 0), 0u) << missing[1];
    EXPECT_TRUE(session.displays);
    EXPECT_TRUE(session.makeCapture);
    EXPECT_FALSE(session.input);
    EXPECT_FALSE(session.power);
    EXPECT_TRUE(*host->screenAccess);
    EXPECT_FALSE(*host->inputAccess);

    connectViewer();
    send(ControlMessage{ControlMessage::Start{SessionMode::control, std::nullopt, TransportKind::lan, false}});
    // A control-mode start must produce HostInfo, ControlState and at least one video frame.
    ASSERT_TRUE(waitAtViewer([](const AtViewer& s) {
        return s.got<ControlMessage::HostInfo>() && s.got<ControlMessage::ControlState>() && s.frames > 0;
    })) << "the session did not start streaming";
    EXPECT_TRUE(seen->snapshot().endings().empty());
    EXPECT_FALSE(*host->inputAccess);

    // Input on a server that takes none: nothing breaks, the session stays.
    send(ControlMessage{ControlMessage::PointerMove{0.5, 0.5}});
    send(ControlMessage{ControlMessage::PointerButton{PointerButton::left, true, 0.5, 0.5}});
    send(ControlMessage{ControlMessage::PointerButton{PointerButton::left, false, 0.5, 0.5}});
    send(ControlMessage{ControlMessage::Key{0, true, 0}});
    send(ControlMessage{ControlMessage::Key{0, false, 0}});
    const int framesBefore = seen->snapshot().frames;
    // More than two further frames show the session kept streaming after the input.
    ASSERT_TRUE(waitAtViewer([&](const AtViewer& s) { return s.frames > framesBefore + 2; }));
    EXPECT_TRUE(seen->snapshot().endings().empty());
    ASSERT_EQ(host->sessions->size(), 1u);
    EXPECT_EQ(host->sessions->at("A").mode, SessionMode::control);
}

// No X display at all: the host still runs; a viewer's start is answered with the end for a
// screen that may not be recorded, and its channel stays open.
TEST_F(LinuxHostDesktopTest, WithoutADisplayViewersHearScreenRecordingIsOff) {
    // With DISPLAY unset, only the desktop itself is reported missing.
    unsetenv("DISPLAY");
    const auto missing = makeHost();
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].rfind("No desktop to share", 0), 0u) << missing[0];
    EXPECT_FALSE(session.displays);
    EXPECT_FALSE(*host->screenAccess);
    EXPECT_FALSE(*host->inputAccess);

    // The controller is started before the viewer connects.
    main->async([this] { host->start(); });
    main->runUntilIdle();
    connectViewer();
    send(ControlMessage{ControlMessage::Start{SessionMode::control, std::nullopt, TransportKind::lan, false}});
    ASSERT_TRUE(waitAtViewer([](const AtViewer& s) { return !s.endings().empty(); }));
    EXPECT_EQ(seen->snapshot().endings(),
              std::vector<std::string>{"Screen Recording isn’t turned on for Mirrova on the Mac yet."});
    EXPECT_TRUE(host->sessions->empty());

    // A display that turns up later changes nothing: this host has no desktop to give it.
    if (const char* later = std::getenv("BRIVEL_TEST_DISPLAY_NO_XTEST"); later && *later) {
        // A display set later is ignored. Even after permissionSeconds, screen access stays off
        // and a second start gets a second ending.
        setenv("DISPLAY", later, 1);
        main->advance(HostController::permissionSeconds);
        EXPECT_FALSE(*host->screenAccess);
        send(ControlMessage{ControlMessage::Start{SessionMode::view, std::nullopt, TransportKind::lan, false}});
        ASSERT_TRUE(waitAtViewer([](const AtViewer& s) { return s.endings().size() == 2; }));
    }
    EXPECT_TRUE(host->sessions->empty());
    EXPECT_FALSE(seen->snapshot().closed) << "the channel stays open for a later start";
}

}  // namespace
}  // namespace brivel
