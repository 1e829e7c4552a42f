/*
 * Tests ManualQueue, which runs work only when asked and keeps timers on a virtual clock that
 * several queues may share, and the thread-backed queue from makeThreadQueue, which also runs the
 * shared QueueContract suite. Manual tests drive time with advance and runUntilIdle and check
 * exact order and virtual timestamps; thread tests block on a condition variable with a time limit
 * so a stuck queue fails instead of hanging.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QueueContract.hpp"
#include "base/ManualQueue.hpp"

using namespace brivel;

TEST(ManualQueue, RunsAsyncWorkInOrderOnlyWhenAsked) {
    ManualQueue queue;
    std::vector<int> order;
    queue.async([&] { order.push_back(1); });
    queue.async([&] {
        order.push_back(2);
        // Work posted during runUntilIdle runs in the same call, after the tasks already queued,
        // so 4 follows 3.
        queue.async([&] { order.push_back(4); });
    });
    queue.async([&] { order.push_back(3); });
    EXPECT_TRUE(order.empty());
    queue.runUntilIdle();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(ManualQueue, TimersFireAtTheirVirtualTime) {
    ManualQueue queue;
    std::vector<std::pair<int, double>> fired;
    queue.after(12, [&] { fired.push_back({12, queue.now()}); });
    queue.after(3, [&] { fired.push_back({3, queue.now()}); });
    auto canceled = queue.after(5, [&] { fired.push_back({5, queue.now()}); });
    canceled.cancel();
    // At 11.9 only the 3 s timer is due, and the canceled 5 s timer never fires.
    queue.advance(11.9);
    EXPECT_EQ(fired, (std::vector<std::pair<int, double>>{{3, 3.0}}));
    queue.advance(0.1);
    EXPECT_EQ(fired.size(), 2u);
    EXPECT_DOUBLE_EQ(fired.back().second, 12.0);
    EXPECT_DOUBLE_EQ(queue.now(), 12.0);
}

TEST(ManualQueue, EveryRepeatsUntilCanceled) {
    ManualQueue queue;
    std::vector<double> ticks;
    auto handle = queue.every(2, [&] { ticks.push_back(queue.now()); });
    // Advancing 7 fires at 2, 4 and 6; the next tick, at 8, lies outside the window.
    queue.advance(7);
    EXPECT_EQ(ticks, (std::vector<double>{2, 4, 6}));
    handle.cancel();
    queue.advance(10);
    EXPECT_EQ(ticks.size(), 3u);
}

TEST(ManualQueue, TimerScheduledInsideTheWindowRunsInTheSameAdvance) {
    ManualQueue queue;
    double firedAt = -1;
    // The inner timer, scheduled at virtual time 1 for time 2, falls inside the 3 s window, so the
    // same advance runs it.
    queue.after(1, [&] { queue.after(1, [&] { firedAt = queue.now(); }); });
    queue.advance(3);
    EXPECT_DOUBLE_EQ(firedAt, 2.0);
}

TEST(ManualQueue, SeveralQueuesShareOneClockInTimeOrder) {
    auto clock = std::make_shared<VirtualClock>();
    // Both queues take the same VirtualClock, so advancing it runs their timers interleaved by due
    // time.
    ManualQueue main("main", clock), net("net", clock);
    std::vector<std::string> order;
    net.after(2, [&] {
        EXPECT_TRUE(net.isCurrent());
        EXPECT_FALSE(main.isCurrent());
        order.push_back("net@2");
        // Posted to main at time 2, this runs before main's timer due at 3.
        main.async([&] { order.push_back("main after net"); });
    });
    main.after(1, [&] { order.push_back("main@1"); });
    main.after(3, [&] { order.push_back("main@3"); });
    // Advancing the shared clock moves both queues' now to 5.
    clock->advance(5);
    EXPECT_EQ(order, (std::vector<std::string>{"main@1", "net@2", "main after net", "main@3"}));
    EXPECT_DOUBLE_EQ(main.now(), 5.0);
    EXPECT_DOUBLE_EQ(net.now(), 5.0);
}

TEST(ManualQueue, RunPendingTouchesOnlyItsOwnQueue) {
    auto clock = std::make_shared<VirtualClock>();
    ManualQueue a("a", clock), b("b", clock);
    int ranA = 0, ranB = 0;
    a.async([&] { ++ranA; });
    b.async([&] { ++ranB; });
    // runPending returns how many tasks it ran, here one, and leaves b's task untouched.
    EXPECT_EQ(a.runPending(), 1u);
    EXPECT_EQ(ranA, 1);
    EXPECT_EQ(ranB, 0);
}

TEST(ManualQueue, DestroyedQueueDropsItsWork) {
    auto clock = std::make_shared<VirtualClock>();
    bool ran = false;
    {
        // Destroying the queue drops its timer from the shared clock, so advancing past the due
        // time runs nothing.
        ManualQueue gone("gone", clock);
        gone.after(1, [&] { ran = true; });
    }
    clock->advance(2);
    EXPECT_FALSE(ran);
}

TEST(ThreadQueue, RunsSeriallyOnItsOwnThreadAndHonoursCancel) {
    auto queue = makeThreadQueue("brivel.test");
    std::mutex mutex;
    std::condition_variable done;
    std::vector<int> order;
    bool onQueue = false, canceledRan = false;
    // Cancelled before its 10 ms due time, so it must not run on the real thread either.
    auto canceled = queue->after(0.01, [&] { canceledRan = true; });
    canceled.cancel();
    for (int i = 0; i < 100; ++i)
        queue->async([&, i] {
            std::lock_guard lock(mutex);
            order.push_back(i);
        });
    // This 50 ms timer is the finish signal; it also reports whether it ran on the queue's thread.
    queue->after(0.05, [&] {
        std::lock_guard lock(mutex);
        onQueue = queue->isCurrent();
        done.notify_all();
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(5), [&] { return onQueue; }));
    EXPECT_FALSE(queue->isCurrent());
    EXPECT_FALSE(canceledRan);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(ThreadQueue, LastOwnerMayLetGoInsideItsOwnTask) {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    {
        auto queue = makeThreadQueue("brivel.selfdrop");
        auto holder = std::make_shared<QueuePtr>(queue);
        std::promise<void> outsideLetGo;
        auto letGo = outsideLetGo.get_future().share();
        queue->async([holder, letGo, &mutex, &done, &finished] {
            letGo.wait();     // only once this task holds the last reference
            holder->reset();  // the queue's last reference goes here, on its own thread
            std::lock_guard lock(mutex);
            finished = true;
            done.notify_all();
        });
        // Dropping the local reference leaves the task's captured holder as the last owner before
        // the task is let go.
        queue.reset();
        outsideLetGo.set_value();
    }
    std::unique_lock lock(mutex);
    EXPECT_TRUE(done.wait_for(lock, std::chrono::seconds(5), [&] { return finished; }));
}

// A task a queue gives itself runs before one another thread gives it afterwards, as when a
// record sealed on the network queue is followed by one an encoder's queue hands over.
TEST(ThreadQueue, TasksRunInTheOrderGivenFromInsideAndOutside) {
    auto queue = makeThreadQueue("brivel.order");
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> order;
    bool outsideGiven = false;
    auto record = [&](const char* what) {
        std::lock_guard lock(mutex);
        order.emplace_back(what);
        changed.notify_all();
    };
    std::thread outside;
    // The outer task posts "inside" first, then has another thread post "outside" and waits for
    // that, so both arrive while the queue is busy, in that order.
    queue->async([&] {
        queue->async([&] { record("inside"); });
        outside = std::thread([&] {
            queue->async([&] { record("outside"); });
            std::lock_guard lock(mutex);
            outsideGiven = true;
            changed.notify_all();
        });
        std::unique_lock lock(mutex);
        // Holding the queue's task until the outside post is done makes the posting order certain.
        changed.wait(lock, [&] { return outsideGiven; });
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return order.size() == 2; }));
    lock.unlock();
    // Joined only after both tasks ran, since the thread was started from inside a queue task.
    outside.join();
    EXPECT_EQ(order, (std::vector<std::string>{"inside", "outside"}));
}

namespace brivel::test {
struct AsioQueues {
    // Builds the thread-backed queue for the contract suite, passing the label through.
    static QueuePtr make(std::string label) { return makeThreadQueue(std::move(label)); }
};
// Runs every contract test against the thread-backed queue under the ThreadQueue prefix.
INSTANTIATE_TYPED_TEST_SUITE_P(ThreadQueue, QueueContract, AsioQueues);
}  // namespace brivel::test
