#include "platform/linux/avahi/AvahiServiceAdvertiser.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "base/Log.hpp"

namespace brivel {
namespace {

// One resolved service as avahi-browse reports it.
struct Browsed {
    std::string name;
    std::string type;
    int port = 0;
    std::string txt;
};

// avahi-browse escapes bytes outside plain text as \DDD (decimal) and dots and backslashes as \. \\.
std::string unescape(const std::string& field) {
    std::string text;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() + 0 && std::isdigit(static_cast<unsigned char>(field[i + 1]))) {
            text += char(std::stoi(field.substr(i + 1, 3)));
            i += 3;
        } else if (field[i] == '\\' && i + 1 < field.size()) {
            text += field[++i];
        } else {
            text += field[i];
        }
    }
    return text;
}

// The resolved services of a type that the daemon knows right now.
std::vector<Browsed> browse(const std::string& type) {
    std::vector<Browsed> found;
    const std::string command = "avahi-browse --resolve --parsable --terminate --no-db-lookup " + type + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return found;
    char line[4096];
    while (fgets(line, sizeof line, pipe)) {
        // =;interface;protocol;name;type;domain;host;address;port;txt
        std::vector<std::string> fields;
        std::stringstream stream(line);
        std::string field;
        while (std::getline(stream, field, ';')) fields.push_back(field);
        if (fields.size() < 10 || fields[0] != "=") continue;
        std::string txt = fields[9];
        while (!txt.empty() && (txt.back() == '\n' || txt.back() == '\r')) txt.pop_back();
        found.push_back({unescape(fields[3]), fields[4], std::atoi(fields[8].c_str()), txt});
    }
    pclose(pipe);
    return found;
}

// Browses until the daemon's view satisfies `done`, or a deadline passes.
template <class P>
std::vector<Browsed> browseUntil(P done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<Browsed> found;
    do {
        found = browse("_brivel._tcp");
        if (done(found)) break;
    } while (std::chrono::steady_clock::now() < deadline);
    return found;
}

bool has(const std::vector<Browsed>& found, const std::string& name, int port, const std::string& txt) {
    for (const auto& service : found)
        if (service.name == name && service.port == port && service.txt == txt && service.type == "_brivel._tcp")
            return true;
    return false;
}

bool hasPort(const std::vector<Browsed>& found, int port) {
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
    found = browseUntil([&](const auto& services) { return has(services, name + " #2", 41002, "\"id=HOST-TWO\""); });
    EXPECT_TRUE(has(found, name + " #2", 41002, "\"id=HOST-TWO\""));
    EXPECT_TRUE(has(found, name, 41001, "\"id=HOST-ONE\""));

    first.reset();
    found = browseUntil([&](const auto& services) { return !hasPort(services, 41001); });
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
