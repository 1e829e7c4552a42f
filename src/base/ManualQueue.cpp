/*
 * Runs queue tasks against virtual time for tests. Every ManualQueue hands its tasks to a shared
 * VirtualClock, which keeps them in one map ordered by due time and then by sequence number. The
 * tasks run only when advance() or runPending() is called. A thread-local pointer records whose
 * task is running, so isCurrent() answers correctly on the calling thread.
 */
#include "base/ManualQueue.hpp"

#include <algorithm>

namespace brivel {

namespace {
thread_local const ManualQueue* currentManualQueue = nullptr;

struct CurrentScope {
    const ManualQueue* saved;
    // The previous pointer is restored on exit, so a task that runs tasks of another queue leaves
    // isCurrent() correct afterwards.
    explicit CurrentScope(const ManualQueue* queue) : saved(currentManualQueue) { currentManualQueue = queue; }
    ~CurrentScope() { currentManualQueue = saved; }
};
}  // namespace

double VirtualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

size_t VirtualClock::pendingCount() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

void VirtualClock::schedule(ManualQueue* queue, double due, std::function<void()> task) {
    std::lock_guard lock(mutex_);
    // A due time in the past is raised to now, and the sequence breaks ties: two async calls at
    // time 3 get keys (3, 7) and (3, 8) and run in that order.
    tasks_.emplace(Key{std::max(due, now_), sequence_++}, Entry{queue, std::move(task)});
}

void VirtualClock::forget(ManualQueue* queue) {
    std::lock_guard lock(mutex_);
    std::erase_if(tasks_, [queue](const auto& item) { return item.second.queue == queue; });
}

bool VirtualClock::runNext(double limit, const ManualQueue* only) {
    Entry entry;
    {
        std::lock_guard lock(mutex_);
        auto it = tasks_.begin();
        // With a queue filter, the first match is still that queue's earliest task, because the
        // map iterates in key order.
        if (only) it = std::find_if(tasks_.begin(), tasks_.end(), [only](const auto& item) { return item.second.queue == only; });
        if (it == tasks_.end() || std::get<0>(it->first) > limit) return false;
        now_ = std::max(now_, std::get<0>(it->first));
        entry = std::move(it->second);
        // The entry is removed and the lock released before the task runs, so the task can
        // schedule more work without deadlocking.
        tasks_.erase(it);
    }
    CurrentScope scope(entry.queue);
    entry.task();
    return true;
}

void VirtualClock::advance(double seconds) {
    // Keeps the clock alive even if a task drops the last queue holding it.
    auto keepAlive = shared_from_this();
    const double target = now() + std::max(0.0, seconds);
    while (runNext(target, nullptr)) {
    }
    std::lock_guard lock(mutex_);
    now_ = std::max(now_, target);
}

ManualQueue::ManualQueue(std::string label, std::shared_ptr<VirtualClock> clock)
    : Queue(std::move(label)), clock_(std::move(clock)) {}

ManualQueue::~ManualQueue() { clock_->forget(this); }

void ManualQueue::async(std::function<void()> task) { clock_->schedule(this, clock_->now(), std::move(task)); }

Cancelable ManualQueue::after(double seconds, std::function<void()> task) {
    Cancelable handle;
    // Cancellation is checked only when the task comes due, so a canceled task stays in
    // pendingCount until then.
    clock_->schedule(this, clock_->now() + std::max(0.0, seconds), [handle, task = std::move(task)] {
        if (!handle.isCanceled()) task();
    });
    return handle;
}

bool ManualQueue::isCurrent() const { return currentManualQueue == this; }

size_t ManualQueue::runPending() {
    size_t count = 0;
    const double limit = clock_->now();
    while (clock_->runNext(limit, this)) ++count;
    return count;
}

}  // namespace brivel
