#include "platform/linux/avahi/AvahiServiceAdvertiser.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "base/Log.hpp"
#include "support/host/AvahiBrowse.hpp"

namespace brivel {
namespace {

using testing::BrowsedServices;

BrowsedServices browseUntil(const std::function<bool(const BrowsedServices&)>& done) {
    return testing::browseAvahiUntil("_brivel._tcp", done);
}

bool has(const BrowsedServices& found, const std::string& name, int port, const std::string& txt) {
    for (const auto& service : found)
        if (service.name == name && service.port == port && service.txt == txt && service.type == "_brivel._tcp")
            return true;
    return false;
}

bool hasPort(const BrowsedServices& found, int port) {
    for (const auto& service : found)
        if (service.port == port) return true;
    return false;
}

// The daemon runs in a network namespace of its own (scripts/lib/services.sh), reached over a
// private system bus, so nothing of this goes on the network.
TEST(AvahiServiceAdvertiser, AnnouncesRenamesOnCollisionAndWithdraws) {
    if (!std::getenv("BRIVEL_TEST_AVAHI")) {
        if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
            FAIL() << "BRIVEL_TEST_AVAHI is not set: start_avahi in scripts/lib/services.sh did not run";
        GTEST_SKIP() << "no private Avahi daemon (start_avahi in scripts/lib/services.sh)";
    }
    auto advertiser = makeAvahiServiceAdvertiser();
    const std::string name = "Brivel Test " + std::to_string(getpid());
    auto first = advertiser->advertise({name, "_brivel._tcp", 41001, {{"id", "HOST-ONE"}}});
    auto found = browseUntil([&](const auto& services) { return has(services, name, 41001, "\"id=HOST-ONE\""); });
    ASSERT_TRUE(has(found, name, 41001, "\"id=HOST-ONE\""));

    // The same name again: Avahi's alternative name takes its place.
    auto second = advertiser->advertise({name, "_brivel._tcp", 41002, {{"id", "HOST-TWO"}}});
    found = browseUntil([&](const auto& services) {
        return has(services, name + " #2", 41002, "\"id=HOST-TWO\"") && has(services, name, 41001, "\"id=HOST-ONE\"");
    });
    EXPECT_TRUE(has(found, name + " #2", 41002, "\"id=HOST-TWO\""));
    EXPECT_TRUE(has(found, name, 41001, "\"id=HOST-ONE\""));

    first.reset();
    found = browseUntil([&](const auto& services) { return !hasPort(services, 41001) && hasPort(services, 41002); });
    EXPECT_FALSE(hasPort(found, 41001)) << "a dropped handle withdraws its service";
    EXPECT_TRUE(hasPort(found, 41002));
}

// Without a system bus the advertiser still hands out handles, says so once, and keeps trying.
// The bus library reads the bus address once per process, so this runs in a fresh one.
int advertiseWithoutABus() {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/brivel-system-bus", 1);
    std::mutex mutex;
    std::vector<std::string> lines;
    log::setSink([&](log::Level, std::string_view line) {
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
    });
    {
        auto advertiser = makeAvahiServiceAdvertiser(0.05);
        auto first = advertiser->advertise({"Studio", "_brivel._tcp", 41003, {{"id", "HOST"}}});
        auto second = advertiser->advertise({"Studio", "_brivel._tcp", 41004, {{"id", "HOST"}}});
        if (!first || !second) return 2;
    }
    log::setSink({});
    if (lines.size() != 1) {
        std::fprintf(stderr, "%zu lines\n", lines.size());
        return 3;
    }
    if (lines[0].rfind("mDNS advertisement unavailable, will retry: ", 0) != 0) {
        std::fprintf(stderr, "line: %s\n", lines[0].c_str());
        return 4;
    }
    return 0;
}

TEST(AvahiServiceAdvertiserDeathTest, WithoutABusLogsOnceAndKeepsTheRequest) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(advertiseWithoutABus()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brivel
