#include "platform/linux/secret/BoundedCallQueue.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace brivel {

namespace {

using Clock = std::chrono::steady_clock;

struct Call {
    enum class Stage { waiting, running, done, dropped };
    std::function<void(GCancellable*)> body;
    GCancellable* cancellable = g_cancellable_new();
    Stage stage = Stage::waiting;
    std::optional<Clock::time_point> cancelledAt;  // its caller gave up while it ran

    explicit Call(std::function<void(GCancellable*)> body) : body(std::move(body)) {}
    ~Call() { g_object_unref(cancellable); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
};

}  // namespace

struct BoundedCallQueue::State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<Call>> calls;
    bool closing = false;
    int worker = 0;                 // the generation of the thread that takes calls
    std::shared_ptr<Call> running;  // the call that thread is in

    // Under the lock. The thread holds the state, so a call that hangs past the queue's life
    // still has it.
    static void startWorker(const std::shared_ptr<State>& state) {
        const int generation = ++state->worker;
        std::thread([state, generation] { state->work(generation); }).detach();
    }

    void work(int generation) {
        std::unique_lock lock(mutex);
        while (true) {
            changed.wait(lock, [&] { return closing || !calls.empty() || generation != worker; });
            if (generation != worker || calls.empty()) return;
            auto call = std::move(calls.front());
            calls.pop_front();
            if (call->stage == Call::Stage::dropped) continue;
            call->stage = Call::Stage::running;
            running = call;
            lock.unlock();
            call->body(call->cancellable);
            call->body = nullptr;
            lock.lock();
            call->stage = Call::Stage::done;
            if (running == call) running = nullptr;
            changed.notify_all();
        }
    }

    // When the running call, having ignored its cancellation for the whole grace, is left to end
    // on its thread and the calls after it go to a new one.
    std::optional<Clock::time_point> stuckAt() const {
        if (!running || !running->cancelledAt) return std::nullopt;
        return *running->cancelledAt + kStuckGrace;
    }
    static constexpr std::chrono::seconds kStuckGrace{1};
};

BoundedCallQueue::BoundedCallQueue() : state_(std::make_shared<State>()) {
    std::lock_guard lock(state_->mutex);
    State::startWorker(state_);
}

BoundedCallQueue::~BoundedCallQueue() {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
    state_->changed.notify_all();
}

bool BoundedCallQueue::run(double seconds, std::function<void(GCancellable*)> body) {
    auto call = std::make_shared<Call>(std::move(body));
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::unique_lock lock(state_->mutex);
    state_->calls.push_back(call);
    state_->changed.notify_all();
    while (call->stage != Call::Stage::done) {
        const auto now = Clock::now();
        const auto stuckAt = state_->stuckAt();
        if (stuckAt && now >= *stuckAt) {
            state_->running = nullptr;
            State::startWorker(state_);
            continue;
        }
        if (now >= deadline) break;
        state_->changed.wait_until(lock, std::min(deadline, stuckAt.value_or(deadline)));
    }
    if (call->stage == Call::Stage::done) return true;
    if (call->stage == Call::Stage::waiting) {
        call->stage = Call::Stage::dropped;
        return false;
    }
    call->cancelledAt = Clock::now();
    lock.unlock();
    // Outside the lock: cancelling runs the call's own cancel handlers.
    g_cancellable_cancel(call->cancellable);
    return false;
}

std::size_t BoundedCallQueue::waiting() const {
    std::lock_guard lock(state_->mutex);
    std::size_t count = 0;
    for (const auto& call : state_->calls) count += call->stage == Call::Stage::waiting;
    return count;
}

}  // namespace brivel
