#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/ManualQueue.hpp"
#include "net/ByteLink.hpp"
#include "net/RelaySocket.hpp"

namespace brivel::test {

// Records what a link reports, from whatever thread its queue runs on, and lets a test wait for
// it with a deadline.
class LinkEvents {
public:
    struct State {
        int ready = 0;
        Bytes data;
        std::vector<std::string> texts;
        std::vector<std::optional<std::string>> closes;
        int dataCallsAfterClose = 0;
    };

    void attach(ByteLink& link) {
        link.onReady = [this] { update([](State& s) { ++s.ready; }); };
        link.onData = [this](ByteView bytes) {
            update([&](State& s) {
                if (!s.closes.empty()) ++s.dataCallsAfterClose;
                s.data.insert(s.data.end(), bytes.begin(), bytes.end());
            });
        };
        link.onClose = [this](std::optional<std::string> reason) { update([&](State& s) { s.closes.push_back(reason); }); };
    }
    void attach(RelaySocket& socket) {
        attach(static_cast<ByteLink&>(socket));
        socket.onText = [this](std::string text) { update([&](State& s) { s.texts.push_back(text); }); };
    }

    State snapshot() const {
        std::lock_guard lock(mutex_);
        return state_;
    }
    bool waitUntil(const std::function<bool(const State&)>& condition,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return condition(state_); });
    }
    bool waitReady() const { return waitUntil([](const State& s) { return s.ready > 0; }); }
    bool waitClosed() const { return waitUntil([](const State& s) { return !s.closes.empty(); }); }
    bool waitData(std::size_t count) const { return waitUntil([&](const State& s) { return s.data.size() >= count; }); }

    void update(const std::function<void(State&)>& change) {
        std::lock_guard lock(mutex_);  // notified under the lock: the waiter may destroy us next
        change(state_);
        changed_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    State state_;
};

// Counts completions and checks each ran on the expected queue.
class Completions {
public:
    explicit Completions(QueuePtr queue = nullptr) : queue_(std::move(queue)) {}
    std::function<void()> make() {
        return [this] {
            std::lock_guard lock(mutex_);
            ++count_;
            if (queue_ && !queue_->isCurrent()) ++offQueue_;
            changed_.notify_all();
        };
    }
    int count() const {
        std::lock_guard lock(mutex_);
        return count_;
    }
    int offQueue() const {
        std::lock_guard lock(mutex_);
        return offQueue_;
    }
    bool waitFor(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return count_ >= count; });
    }

private:
    QueuePtr queue_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    int count_ = 0;
    int offQueue_ = 0;
};

// Waits until everything the queue was given so far has run.
inline bool drain(Queue& queue) {
    Completions done;
    queue.async(done.make());
    return done.waitFor(1);
}

// Runs a ManualQueue's work as real I/O hands it in, until the condition holds or the deadline
// passes. Virtual time does not move.
inline bool pumpUntil(ManualQueue& queue, const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        queue.runUntilIdle();
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
}

}  // namespace brivel::test
