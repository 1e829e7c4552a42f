/*
 * Blocking helpers for tests that drive queues. runOn and drain post a task and wait for it.
 * pumpUntil runs a ManualQueue on the calling thread until a condition holds. waitUntilSettled
 * polls a progress counter until it reaches a goal or stops moving.
 */
#include "support/links/QueueWaits.hpp"

#include <future>
#include <memory>
#include <thread>

#include "support/links/Recorder.hpp"

namespace brivel::testing {

void runOn(const QueuePtr& queue, const std::function<void()>& task) {
    std::promise<void> done;
    // Capturing by reference is sound because this function waits until the task has set the
    // promise.
    queue->async([&] {
        task();
        done.set_value();
    });
    done.get_future().wait();
}

bool drain(Queue& queue, std::chrono::milliseconds timeout) {
    // Shared so the posted task can still reach the recorder after a timed-out drain returns.
    auto ran = std::make_shared<Recorder<bool>>();
    queue.async([ran] { ran->update([](bool& flag) { flag = true; }); });
    return ran->waitFor([](bool flag) { return flag; }, timeout);
}

bool pumpUntil(ManualQueue& queue, const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        queue.runUntilIdle();
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
}

std::size_t waitUntilSettled(const std::function<std::size_t()>& progress, std::size_t goal,
                             std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    std::size_t value = progress();
    auto movedAt = Clock::now();
    // Stops at the goal, the deadline, or `quiet` with no change. Example: with a quiet time of
    // 200 ms and progress stuck at 3, it returns 3.
    while (value < goal && Clock::now() < deadline && Clock::now() - movedAt < quiet) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::size_t now = progress();
        if (now != value) {
            value = now;
            movedAt = Clock::now();
        }
    }
    return value;
}

}  // namespace brivel::testing
