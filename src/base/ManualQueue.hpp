#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "base/Queue.hpp"

namespace brivel {

class ManualQueue;

// Virtual time shared by any number of ManualQueues. Nothing runs until the test advances the
// clock (or asks for what is due now); then every due task of every queue on the clock runs in
// order of due time, ties in the order they were scheduled, on the calling thread.
class VirtualClock : public std::enable_shared_from_this<VirtualClock> {
public:
    double now() const;
    // Runs everything due up to now + seconds, including tasks those tasks schedule within the
    // window, then leaves the clock at now + seconds.
    void advance(double seconds);
    // Runs everything due at the current time (async work and zero-delay timers).
    void runUntilIdle() { advance(0); }
    size_t pendingCount() const;

private:
    friend class ManualQueue;
    using Key = std::tuple<double, std::uint64_t>;
    struct Entry {
        ManualQueue* queue;
        std::function<void()> task;
    };
    void schedule(ManualQueue* queue, double due, std::function<void()> task);
    void forget(ManualQueue* queue);
    bool runNext(double limit, const ManualQueue* only);

    mutable std::mutex mutex_;
    double now_ = 0;
    std::uint64_t sequence_ = 0;
    std::map<Key, Entry> tasks_;
};

class ManualQueue final : public Queue {
public:
    explicit ManualQueue(std::string label = "manual", std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>());
    ~ManualQueue() override;

    void async(std::function<void()> task) override;
    Cancelable after(double seconds, std::function<void()> task) override;
    bool isCurrent() const override;
    double now() const override { return clock_->now(); }

    const std::shared_ptr<VirtualClock>& clock() const { return clock_; }
    void advance(double seconds) { clock_->advance(seconds); }
    void runUntilIdle() { clock_->runUntilIdle(); }
    // Runs only this queue's tasks that are due now; returns how many ran.
    size_t runPending();

private:
    friend class VirtualClock;
    std::shared_ptr<VirtualClock> clock_;
};

}  // namespace brivel
