/*
 * Typed test suite that any Queue implementation must pass: tasks run serially and in order on the
 * queue's own thread, tasks posted from many threads are serialised, timers run by due time and
 * never once canceled, repeats stop at cancel, and the queue may be destroyed from inside its own
 * task. Signal lets the test thread block until a queued task reports, with a time limit so a
 * broken queue fails instead of hanging. Each test builds a fresh queue through Maker::make.
 */
#pragma once

// What every real queue promises, whatever runs it (an Asio thread, Qt's event loop). A suite
// instantiates it with a type whose static make(label) builds the queue under test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Queue.hpp"

namespace brivel::test {

// Waits on the test thread for what the queue's tasks report.
class Signal {
public:
    // The flag is set under the mutex before notifying, so a waiter cannot miss it between its
    // check and its wait.
    void set() {
        std::lock_guard lock(mutex_);
        set_ = true;
        changed_.notify_all();
    }
    bool wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        // The predicate covers spurious wakeups and a set that came before the wait; false means
        // the limit ran out.
        return changed_.wait_for(lock, limit, [&] { return set_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

template <class Maker>
class QueueContract : public ::testing::Test {
protected:
    // Each test gets its own queue, built with the fixture before the test body runs.
    QueuePtr queue = Maker::make("brivel.contract");
};

TYPED_TEST_SUITE_P(QueueContract);

TYPED_TEST_P(QueueContract, RunsTasksOneAtATimeInOrderOnItsOwnThread) {
    auto& queue = this->queue;
    std::vector<int> order;  // touched by the queue's tasks only, until the signal
    bool wasCurrent = true;
    Signal done;
    // All 200 tasks are posted from inside one task, so the -1 task that task 0 posts lands behind
    // the rest and must run last.
    queue->async([&] {
        for (int i = 0; i < 200; ++i)
            queue->async([&, i] {
                // A single task that finds itself off the queue's thread makes this false for
                // good.
                wasCurrent = wasCurrent && queue->isCurrent();
                order.push_back(i);
                // Work scheduled from a task runs after everything already queued, never inside it.
                if (i == 0)
                    queue->async([&] {
                        order.push_back(-1);
                        done.set();
                    });
            });
    });
    ASSERT_TRUE(done.wait());
    EXPECT_FALSE(queue->isCurrent());
    EXPECT_TRUE(wasCurrent);
    ASSERT_EQ(order.size(), 201u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(order.back(), -1);
}

TYPED_TEST_P(QueueContract, TasksFromManyThreadsAllRunSerially) {
    auto& queue = this->queue;
    int count = 0;  // not atomic: the queue serialises every touch
    std::atomic<int> ran{0};
    Signal done;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 250; ++i)
                queue->async([&] {
                    ++count;
                    // The thousandth task signals; count is then read by a further queued task so
                    // the read itself happens on the queue, after every increment.
                    if (++ran == 1000) done.set();
                });
        });
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(done.wait());
    std::promise<int> seen;
    queue->async([&] { seen.set_value(count); });
    EXPECT_EQ(seen.get_future().get(), 1000);
}

TYPED_TEST_P(QueueContract, TimersRunInOrderOfDueTimeNotBeforeItAndNeverOnceCanceled) {
    auto& queue = this->queue;
    std::vector<std::string> order;
    std::vector<std::pair<double, double>> lateness;  // (due, ran)
    bool canceledRan = false;
    Signal done;
    // Due times and run times both come from the queue's own clock.
    const double start = queue->now();
    queue->after(0.12, [&] {
        order.push_back("0.12");
        lateness.push_back({start + 0.12, queue->now()});
        done.set();
    });
    queue->after(0.04, [&] {
        order.push_back("0.04");
        lateness.push_back({start + 0.04, queue->now()});
    });
    // Cancelled through the returned handle long before its 0.08 s due time, so it must never run.
    queue->after(0.08, [&] { canceledRan = true; }).cancel();
    queue->async([&] { order.push_back("now"); });
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(order, (std::vector<std::string>{"now", "0.04", "0.12"}));
    EXPECT_FALSE(canceledRan);
    // A timer may run late but never early, with 1 ms of slack.
    for (const auto& [due, ran] : lateness) EXPECT_GE(ran, due - 0.001);
}

TYPED_TEST_P(QueueContract, AnEarlierTimerScheduledLaterStillRunsFirst) {
    auto& queue = this->queue;
    std::vector<int> order;
    Signal done;
    // At 0.3 s this timer is still pending when the 0.05 s one is scheduled from another thread.
    queue->after(0.3, [&] {
        order.push_back(2);
        done.set();
    });
    // From another thread, while the first timer is already waiting.
    std::thread([&] { queue->after(0.05, [&] { order.push_back(1); }); }).join();
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TYPED_TEST_P(QueueContract, EveryRepeatsUntilCanceled) {
    auto& queue = this->queue;
    int ticks = 0;
    Signal three, later;
    // Ticks every 10 ms; ticks is touched only on the queue, so it need not be atomic.
    const Cancelable handle = queue->every(0.01, [&] {
        if (++ticks == 3) three.set();
    });
    ASSERT_TRUE(three.wait());
    // A tick may already be queued or running when cancel returns, so the count at cancel is read
    // on the queue and may exceed 3.
    handle.cancel();
    std::promise<int> atCancel;
    queue->async([&] { atCancel.set_value(ticks); });
    const int counted = atCancel.get_future().get();
    EXPECT_GE(counted, 3);
    // After 100 ms, ten periods, a live repeat would have ticked again, so the later count must
    // equal the one at cancel.
    queue->after(0.1, [&] { later.set(); });
    ASSERT_TRUE(later.wait());
    std::promise<int> seen;
    queue->async([&] { seen.set_value(ticks); });
    EXPECT_EQ(seen.get_future().get(), counted);
}

TYPED_TEST_P(QueueContract, LastOwnerMayLetGoInsideItsOwnTask) {
    Signal finished;
    // The fixture's queue moves into a shared holder that the task also captures, so the task can
    // drop the last reference.
    auto holder = std::make_shared<QueuePtr>(std::move(this->queue));
    std::promise<void> outsideLetGo;
    auto letGo = outsideLetGo.get_future().share();
    (*holder)->async([holder, letGo, &finished] {
        // The task waits until the test thread has returned from async and set the promise, so the
        // reset cannot overlap the posting call.
        letGo.wait();
        holder->reset();  // the queue's last reference goes here, inside its own task
        finished.set();
    });
    outsideLetGo.set_value();
    EXPECT_TRUE(finished.wait());
}

REGISTER_TYPED_TEST_SUITE_P(QueueContract, RunsTasksOneAtATimeInOrderOnItsOwnThread,
                            TasksFromManyThreadsAllRunSerially,
                            TimersRunInOrderOfDueTimeNotBeforeItAndNeverOnceCanceled,
                            AnEarlierTimerScheduledLaterStillRunsFirst, EveryRepeatsUntilCanceled,
                            LastOwnerMayLetGoInsideItsOwnTask);

}  // namespace brivel::test
