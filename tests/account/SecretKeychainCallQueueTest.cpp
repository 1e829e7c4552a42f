#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/secret/BoundedCallQueue.hpp"

using namespace brivel;

namespace {

// What the calls did, in order, and a gate that holds a call until the test opens it.
class Script {
public:
    void note(const std::string& event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
        changed_.notify_all();
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Blocks the calling call until the gate opens or its request is cancelled.
    void hold(GCancellable* cancellable) {
        const gulong handler = g_cancellable_connect(
            cancellable, G_CALLBACK(+[](GCancellable*, gpointer script) { static_cast<Script*>(script)->open(); }),
            this, nullptr);
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return open_; });
        lock.unlock();
        g_cancellable_disconnect(cancellable, handler);
    }
    bool waitFor(const std::string& event) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
            for (const auto& seen : events_)
                if (seen == event) return true;
            return false;
        });
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
    bool open_ = false;
};

bool waitUntilWaiting(const BoundedCallQueue& calls, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (calls.waiting() != count)
        if (std::chrono::steady_clock::now() > deadline) return false;
        else std::this_thread::yield();
    return true;
}

TEST(SecretKeychainCallQueue, LaterCallsWaitTheirTurnAndOnesGivenUpBeforeTheirTurnNeverRun) {
    BoundedCallQueue calls;
    Script script;
    bool firstFinished = false, thirdFinished = false;
    std::thread first([&] {
        firstFinished = calls.run(30, [&](GCancellable* cancellable) {
            script.note("first begins");
            script.hold(cancellable);
            script.note("first ends");
        });
    });
    ASSERT_TRUE(script.waitFor("first begins"));

    // Given up at once: its turn has not come, so it must not run when it does.
    EXPECT_FALSE(calls.run(0, [&](GCancellable*) { script.note("second runs"); }));
    std::thread third([&] { thirdFinished = calls.run(30, [&](GCancellable*) { script.note("third runs"); }); });
    ASSERT_TRUE(waitUntilWaiting(calls, 1));
    EXPECT_EQ(script.events(), std::vector<std::string>{"first begins"}) << "the third call jumped the queue";

    script.open();
    first.join();
    third.join();
    EXPECT_TRUE(firstFinished);
    EXPECT_TRUE(thirdFinished);
    EXPECT_EQ(script.events(), (std::vector<std::string>{"first begins", "first ends", "third runs"}));
}

TEST(SecretKeychainCallQueue, ACallPastItsBoundIsCancelledAndTheNextOneStillRunsAfterIt) {
    BoundedCallQueue calls;
    Script script;
    ASSERT_TRUE(calls.run(30, [](GCancellable*) {}));  // the worker is up: the next call begins at once
    // The call blocks until cancelled; its caller gives up after a short bound.
    EXPECT_FALSE(calls.run(1, [&](GCancellable* cancellable) {
        script.note("late call begins");
        script.hold(cancellable);
        script.note(g_cancellable_is_cancelled(cancellable) ? "late call cancelled" : "late call released");
    }));
    EXPECT_TRUE(calls.run(30, [&](GCancellable*) { script.note("next call runs"); }));
    EXPECT_EQ(script.events(),
              (std::vector<std::string>{"late call begins", "late call cancelled", "next call runs"}));
}

// A call that ignores its cancellation, like a libsecret call waiting on a daemon that died in
// the middle of an unlock, is left behind: the calls after it still get their turn.
TEST(SecretKeychainCallQueue, ACallThatIgnoresItsCancellationIsLeftBehind) {
    BoundedCallQueue calls;
    auto script = std::make_shared<Script>();
    ASSERT_TRUE(calls.run(30, [](GCancellable*) {}));
    EXPECT_FALSE(calls.run(1, [script](GCancellable*) {
        script->note("hung call begins");
        auto never = g_cancellable_new();
        script->hold(never);
        g_object_unref(never);
        script->note("hung call ends");
    }));
    EXPECT_TRUE(calls.run(30, [script](GCancellable*) { script->note("next call runs"); }));
    EXPECT_EQ(script->events(), (std::vector<std::string>{"hung call begins", "next call runs"}));
    script->open();
    EXPECT_TRUE(script->waitFor("hung call ends"));
}

TEST(SecretKeychainCallQueue, DestroyingTheQueueDoesNotWaitForAHungCall) {
    auto calls = std::make_unique<BoundedCallQueue>();
    auto script = std::make_shared<Script>();
    ASSERT_TRUE(calls->run(30, [](GCancellable*) {}));
    // The call ignores its cancellation.
    EXPECT_FALSE(calls->run(1, [script](GCancellable*) {
        script->note("hung call begins");
        auto never = g_cancellable_new();
        script->hold(never);
        g_object_unref(never);
        script->note("hung call ends");
    }));
    calls.reset();
    script->open();
    EXPECT_TRUE(script->waitFor("hung call ends"));
}

// Posted calls wait their turn behind every earlier call, blocking or posted, and their bound
// counts from their turn: a slow call ahead does not use up the time of the writes behind it.
TEST(SecretKeychainCallQueue, PostedCallsKeepTheOrderAndTheirBoundStartsAtTheirTurn) {
    BoundedCallQueue calls;
    auto script = std::make_shared<Script>();
    std::thread slow([&] {
        EXPECT_TRUE(calls.run(30, [script](GCancellable* cancellable) {
            script->note("slow begins");
            script->hold(cancellable);
        }));
    });
    ASSERT_TRUE(script->waitFor("slow begins"));
    std::vector<std::string> told;
    std::mutex toldMutex;
    auto tell = [&](std::string what) {
        return [&, what](bool ran) {
            std::lock_guard lock(toldMutex);
            told.push_back(what + (ran ? " ran" : " missed its bound"));
        };
    };
    calls.post(0.2, [script](GCancellable*) { script->note("first write"); }, tell("first write"));
    calls.post(0.2, [script](GCancellable*) { script->note("second write"); }, tell("second write"));
    ASSERT_TRUE(waitUntilWaiting(calls, 2));
    // A call bounded from its request, queued after them, is dropped once 0.3 s have passed: by
    // then the posted calls' 0.2 s, had it counted from their request, would have dropped them
    // first. They still wait, unharmed.
    EXPECT_FALSE(calls.run(0.3, [script](GCancellable*) { script->note("dropped read"); }));
    EXPECT_EQ(calls.waiting(), 2u);
    script->open();
    slow.join();
    EXPECT_TRUE(calls.run(30, [script](GCancellable*) { script->note("read"); }));
    EXPECT_EQ(script->events(), (std::vector<std::string>{"slow begins", "first write", "second write", "read"}));
    std::lock_guard lock(toldMutex);
    EXPECT_EQ(told, (std::vector<std::string>{"first write ran", "second write ran"}));
}

TEST(SecretKeychainCallQueue, APostedCallPastItsBoundIsCancelledAndReportedOnce) {
    BoundedCallQueue calls;
    auto script = std::make_shared<Script>();
    std::mutex toldMutex;
    std::vector<bool> told;
    calls.post(
        0.2,
        [script](GCancellable* cancellable) {
            script->note("late write begins");
            script->hold(cancellable);
            script->note(g_cancellable_is_cancelled(cancellable) ? "late write cancelled" : "late write released");
        },
        [&](bool ran) {
            std::lock_guard lock(toldMutex);
            told.push_back(ran);
        });
    EXPECT_TRUE(calls.run(30, [script](GCancellable*) { script->note("next call runs"); }));
    EXPECT_EQ(script->events(),
              (std::vector<std::string>{"late write begins", "late write cancelled", "next call runs"}));
    std::lock_guard lock(toldMutex);
    EXPECT_EQ(told, std::vector<bool>{false});
}

}  // namespace
