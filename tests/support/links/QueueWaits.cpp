#include "support/links/QueueWaits.hpp"

#include <future>
#include <memory>
#include <thread>

#include "support/links/Recorder.hpp"

namespace brivel::testing {

void runOn(const QueuePtr& queue, const std::function<void()>& task) {
    std::promise<void> done;
    queue->async([&] {
        task();
        done.set_value();
    });
    done.get_future().wait();
}

bool drain(Queue& queue, std::chrono::milliseconds timeout) {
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

}  // namespace brivel::testing
