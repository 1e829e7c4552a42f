#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace brivel::testing {

// What some object reported from the threads its queues run on, kept in one `State` that a test
// can wait on with a deadline and copy out whole. Subclasses attach the callbacks that call
// update().
template <class State>
class Recorder {
public:
    bool waitFor(const std::function<bool(const State&)>& condition,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return condition(state_); });
    }
    State snapshot() const {
        std::lock_guard lock(mutex_);
        return state_;
    }
    void update(const std::function<void(State&)>& change) {
        std::lock_guard lock(mutex_);  // notified under the lock: the waiter may destroy us next
        change(state_);
        changed_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    State state_{};
};

}  // namespace brivel::testing
