// App hangs: the main queue blocked for 2 s is one report, however long it stays blocked.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "CrashTestKit.hpp"
#include "base/ManualQueue.hpp"
#include "host/crash/AppHangTracker.hpp"
#include "host/crash/CrashReporting.hpp"
#include "support/account/FakeAccountServer.hpp"
#include "support/desktop/ChangeWatch.hpp"
#include "support/links/QueueWaits.hpp"

namespace brivel {
namespace {

using testing::FakeAccountServer;

// The tracker's queue on one virtual clock; the main queue on another that the test runs only
// while the main thread is meant to be free.
class HangTrackerTest : public ::testing::Test {
protected:
    void SetUp() override {
        tracker = AppHangTracker::create(watch, main, 2.0, [this](const AppHangTracker::Hang& hang) {
            hangs.push_back(hang);
        });
        tracker->start();
    }

    // The main thread answers whatever is posted to it, for `seconds`.
    void responsive(double seconds) {
        for (double passed = 0; passed < seconds - 1e-9; passed += 0.1) {
            watch->advance(0.1);
            main->runUntilIdle();
        }
    }
    // The main thread is stuck for `seconds`.
    void blocked(double seconds) { watch->advance(seconds); }

    std::shared_ptr<ManualQueue> watch = std::make_shared<ManualQueue>("watch");
    std::shared_ptr<ManualQueue> main = std::make_shared<ManualQueue>("main");
    std::shared_ptr<AppHangTracker> tracker;
    std::vector<AppHangTracker::Hang> hangs;
};

struct Segment {
    bool blocked;
    double seconds;
};

struct HangCase {
    const char* name;
    std::vector<Segment> timeline;
    size_t hangs;
};

void PrintTo(const HangCase& item, std::ostream* out) { *out << item.name; }

class HangTimeline : public HangTrackerTest, public ::testing::WithParamInterface<HangCase> {};

TEST_P(HangTimeline, EachHangIsReportedOnce) {
    responsive(1);
    for (const auto& segment : GetParam().timeline) segment.blocked ? blocked(segment.seconds) : responsive(segment.seconds);
    responsive(3);
    EXPECT_EQ(hangs.size(), GetParam().hangs);
    for (const auto& hang : hangs) {
        EXPECT_GE(hang.blockedSeconds, 2.0);
        ASSERT_TRUE(hang.thread);
        EXPECT_EQ(hang.thread->id, gettid());  // the manual main queue runs on the test's thread
    }
}

const HangCase kTimelines[] = {
    {"never_blocked", {{false, 30}}, 0},
    {"short_stall", {{true, 1.4}}, 0},
    {"one_long_hang", {{true, 30}}, 1},
    {"just_over", {{true, 2.6}}, 1},
    {"two_hangs_with_recovery_between", {{true, 3}, {false, 1}, {true, 3}}, 2},
    {"stalls_that_add_up_do_not_count", {{true, 1.4}, {false, 0.2}, {true, 1.4}, {false, 0.2}, {true, 1.4}}, 0},
};

INSTANTIATE_TEST_SUITE_P(Timelines, HangTimeline, ::testing::ValuesIn(kTimelines),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HangTrackerTest, NoReportAfterStop) {
    responsive(1);
    tracker->stop();
    blocked(10);
    EXPECT_TRUE(hangs.empty());
}

// The program's start-up (a keychain read that takes seconds, the windows being built) keeps the
// main thread busy before its loop first runs the main queue: that is no hang, a block after it is.
TEST_F(HangTrackerTest, TheWatchBeginsWhenTheMainQueueFirstRuns) {
    blocked(10);
    EXPECT_TRUE(hangs.empty());
    responsive(1);
    blocked(3);
    responsive(3);
    ASSERT_EQ(hangs.size(), 1u);
    EXPECT_LT(hangs[0].blockedSeconds, 4.0);
}

TEST_F(HangTrackerTest, StoppedBeforeTheMainQueueRanItNeverWatches) {
    tracker->stop();
    responsive(1);
    EXPECT_EQ(watch->clock()->pendingCount(), 0u);
    blocked(10);
    EXPECT_TRUE(hangs.empty());
}

// MARK: real threads

TEST(AppHang, AMainThreadBlockedThreeSecondsIsOneHangEventWithItsStack) {
    testing::ScratchDirectory directory;
    FakeAccountServer server;
    const std::string route = "POST /api/42/envelope/";
    server.script(route, 200, "{}", true);
    const auto main = makeThreadQueue("test.main");
    CrashReporting::Options options;
    options.dsn = "http://00112233445566778899aabbccddeeff@127.0.0.1:" + std::to_string(server.port()) + "/42";
    options.directory = directory.path();
    options.mainQueue = main;
    // Started on the main thread, as the program does.
    std::int64_t mainThreadId = 0;
    std::unique_ptr<CrashReporting> reporting;
    testing::runOn(main, [&] {
        mainThreadId = gettid();
        reporting = CrashReporting::start(options);
    });

    // The main thread hangs until the report is out. It waits in poll(), a blocking call to
    // ThreadSanitizer too, which delivers the signal that reads the stack only in such calls.
    int unblock[2];
    ASSERT_EQ(pipe(unblock), 0);
    main->async([fd = unblock[0]] {
        pollfd readable{fd, POLLIN, 0};
        poll(&readable, 1, -1);
    });
    EXPECT_TRUE(server.waitForRequests(route));
    EXPECT_EQ(write(unblock[1], "x", 1), 1);
    testing::runOn(main, [] {});  // the block is over
    close(unblock[0]);
    close(unblock[1]);
    EXPECT_TRUE(test::ChangeWatch().folder(directory.path().string()).until(
        [&] { return testing::filesEndingWith(directory.path(), ".json").empty(); }, std::chrono::seconds(30)));
    reporting.reset();

    const auto requests = server.requests(route);
    ASSERT_EQ(requests.size(), 1u);
    const auto event = testing::parseEnvelope(requests[0].body).payload;
    EXPECT_EQ(event.at("level"), "error");
    EXPECT_EQ(event.at("environment"), "production");
    EXPECT_FALSE(event.contains("user"));
    EXPECT_FALSE(event.contains("server_name"));
    const auto& exception = event.at("exception").at("values").at(0);
    EXPECT_EQ(exception.at("type"), "App Hanging");
    EXPECT_EQ(exception.at("value"), "App hanging for at least 2000 ms.");
    EXPECT_EQ(exception.at("mechanism").at("type"), "AppHang");
    EXPECT_EQ(exception.at("thread_id"), mainThreadId);
    // The main thread's stack, read while it was blocked.
    ASSERT_TRUE(exception.contains("stacktrace"));
    EXPECT_GE(exception.at("stacktrace").at("frames").size(), 2u);
    EXPECT_FALSE(event.at("debug_meta").at("images").empty());
}

}  // namespace
}  // namespace brivel
