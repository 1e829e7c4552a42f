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
#include "support/account/FakeHttpTransport.hpp"
#include "support/host/AvahiBrowse.hpp"
#include "support/keychain/FakeKeychain.hpp"
#include "support/links/QueueWaits.hpp"

namespace brivel {
namespace {

namespace fs = std::filesystem;

// The port of the service that the private Avahi daemon resolves for `name` with TXT id=`id`.
std::optional<int> browsePort(const std::string& name, const std::string& id) {
    auto matches = [&](const testing::BrowsedService& service) {
        return service.name == name && service.txt.rfind("\"id=" + id + "\"", 0) == 0;
    };
    for (const auto& service : testing::browseAvahiUntil("_brivel._tcp", [&](const testing::BrowsedServices& found) {
             return std::any_of(found.begin(), found.end(), matches);
         }))
        if (matches(service)) return service.port;
    return std::nullopt;
}

class LinuxHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* value = std::getenv("XDG_CONFIG_HOME")) savedConfig_ = value;
        char pattern[] = "/tmp/brivel-linux-host.XXXXXX";
        config_ = mkdtemp(pattern);
        setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
        setAccountTokenProvider({});
    }
    void TearDown() override {
        if (savedConfig_)
            setenv("XDG_CONFIG_HOME", savedConfig_->c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        setAccountTokenProvider({});
        std::error_code ignored;
        fs::remove_all(config_, ignored);
    }

    // Lets the network queue finish what it has, then runs the main queue's due work.
    void settle(const QueuePtr& net) {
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
    ASSERT_TRUE(keychain->save(bytesOf("T1"), Keychain::tokenItem));
    auto transport = std::make_shared<testing::FakeHttpTransport>();
    auto store = AccountStore::create({main, keychain, nullptr, transport});
    auto host = HostController::create(linuxHostDependencies(main, store));

    EXPECT_EQ(host->hostID(), store->deviceID());
    EXPECT_FALSE(host->hostName().empty());
    EXPECT_EQ(host->netQueue()->label(), "brivel.net");
    EXPECT_FALSE(*host->launchAtLogin);

    main->async([&] { host->start(); });
    main->runUntilIdle();
    EXPECT_EQ(accountToken(), "T1");
    EXPECT_FALSE(transport->routes().empty()) << "the start refresh asks the account server";

    for (int turn = 0; turn < 200 && !*host->lanReady; ++turn) settle(host->netQueue());
    EXPECT_TRUE(*host->lanReady);

    main->async([&] { host->setLaunchAtLogin(true); });
    main->runUntilIdle();
    EXPECT_TRUE(*host->launchAtLogin);
    EXPECT_TRUE(fs::exists(config_ / "autostart" / "com.marbleway.brivel.desktop"));
    main->async([&] { host->setLaunchAtLogin(false); });
    main->runUntilIdle();
    EXPECT_FALSE(*host->launchAtLogin);

    if (std::getenv("BRIVEL_TEST_AVAHI")) {
        auto port = browsePort(host->hostName(), host->hostID());
        ASSERT_TRUE(port) << "the listener was not advertised";
        const int fd = socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(std::uint16_t(*port));
        address.sin6_addr = in6addr_loopback;
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
            << "the advertised port is the listener's";
        close(fd);
    }
    host.reset();
    store.reset();
    main->runUntilIdle();
}

}  // namespace
}  // namespace brivel
