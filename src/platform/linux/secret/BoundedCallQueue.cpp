#include "platform/linux/secret/BoundedCallQueue.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace brivel {

namespace {

using Clock = std::chrono::steady_clock;

Clock::duration durationOf(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(0.0, seconds)));
}

struct Call {
    enum class Stage { waiting, running, done, dropped };
    std::function<void(GCancellable*)> body;
    std::function<void(bool)> finished;  // told once, then emptied
    GCancellable* cancellable = g_cancellable_new();
    Stage stage = Stage::waiting;
    Clock::duration bound{};
    bool boundFromTurn = false;                 // else from the request
    std::optional<Clock::time_point> deadline;  // known once the bound has begun to count
    std::optional<Clock::time_point> cancelledAt;

    Call(std::function<void(GCancellable*)> body, std::function<void(bool)> finished, double seconds, bool fromTurn)
        : body(std::move(body)), finished(std::move(finished)), bound(durationOf(seconds)), boundFromTurn(fromTurn) {
        if (!boundFromTurn) deadline = Clock::now() + bound;
    }
    ~Call() { g_object_unref(cancellable); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // Under the lock; the caller tells the result once the lock is released.
    std::function<void(bool)> takeFinished() { return std::exchange(finished, nullptr); }
};

// Reports gathered under the lock and given once it is released: callers' completions and
// cancellation handlers must never run under it.
struct Reports {
    std::vector<std::pair<std::function<void(bool)>, bool>> told;
    std::vector<GCancellable*> cancels;  // each holds a reference

    bool empty() const { return told.empty() && cancels.empty(); }
    void tell(std::function<void(bool)> finished, bool ran) {
        if (finished) told.emplace_back(std::move(finished), ran);
    }
    void cancel(GCancellable* cancellable) { cancels.push_back(G_CANCELLABLE(g_object_ref(cancellable))); }
    // Results first: a cancelled call returns and lets the queue move on, and its caller must
    // have heard that it did not run before anything queued after it does.
    void deliver() {
        for (auto& [finished, ran] : told) finished(ran);
        told.clear();
        for (GCancellable* cancellable : cancels) {
            g_cancellable_cancel(cancellable);
            g_object_unref(cancellable);
        }
        cancels.clear();
    }
};

}  // namespace

struct BoundedCallQueue::State {
    mutable std::mutex mutex;
    std::condition_variable changed;  // the worker and the watch wait on it
    std::deque<std::shared_ptr<Call>> calls;
    bool closing = false;
    int worker = 0;                 // the generation of the thread that takes calls
    std::shared_ptr<Call> running;  // the call that thread is in

    static constexpr std::chrono::seconds kStuckGrace{1};

    // Under the lock. The threads hold the state, so a call that hangs past the queue's life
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
            const auto now = Clock::now();
            if (call->deadline && now >= *call->deadline) {
                // Its bound passed before its turn came: it never runs.
                call->stage = Call::Stage::dropped;
                Reports reports;
                reports.tell(call->takeFinished(), false);
                lock.unlock();
                reports.deliver();
                lock.lock();
                continue;
            }
            if (call->boundFromTurn) call->deadline = now + call->bound;
            call->stage = Call::Stage::running;
            running = call;
            changed.notify_all();  // the watch now keeps this call's bound
            lock.unlock();
            call->body(call->cancellable);
            call->body = nullptr;
            lock.lock();
            call->stage = Call::Stage::done;
            if (running == call) running = nullptr;
            Reports reports;
            reports.tell(call->takeFinished(), true);
            changed.notify_all();
            if (!reports.empty()) {
                lock.unlock();
                reports.deliver();
                lock.lock();
            }
        }
    }

    // Keeps every bound: drops waiting calls past theirs, cancels a running one at its bound and
    // leaves it behind when it ignores the cancellation.
    static void watch(const std::shared_ptr<State>& state) {
        std::unique_lock lock(state->mutex);
        while (true) {
            if (state->closing && state->calls.empty() && !state->running) return;
            const auto now = Clock::now();
            std::optional<Clock::time_point> next;
            auto consider = [&](Clock::time_point at) { next = next ? std::min(*next, at) : at; };
            Reports reports;
            for (auto& call : state->calls) {
                if (call->stage != Call::Stage::waiting || !call->deadline) continue;
                if (now >= *call->deadline) {
                    call->stage = Call::Stage::dropped;
                    reports.tell(call->takeFinished(), false);
                } else {
                    consider(*call->deadline);
                }
            }
            std::erase_if(state->calls, [](const auto& call) { return call->stage == Call::Stage::dropped; });
            if (const auto& call = state->running) {
                if (!call->cancelledAt && call->deadline && now >= *call->deadline) {
                    call->cancelledAt = now;
                    reports.cancel(call->cancellable);
                    reports.tell(call->takeFinished(), false);
                }
                if (call->cancelledAt) {
                    const auto stuckAt = *call->cancelledAt + kStuckGrace;
                    if (now >= stuckAt) {
                        state->running = nullptr;
                        startWorker(state);
                    } else {
                        consider(stuckAt);
                    }
                } else if (call->deadline) {
                    consider(*call->deadline);
                }
            }
            if (!reports.empty()) {
                state->changed.notify_all();
                lock.unlock();
                reports.deliver();
                lock.lock();
                continue;
            }
            if (next)
                state->changed.wait_until(lock, *next);
            else
                state->changed.wait(lock);
        }
    }

    void enqueue(std::shared_ptr<Call> call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
        changed.notify_all();
    }
};

BoundedCallQueue::BoundedCallQueue() : state_(std::make_shared<State>()) {
    std::lock_guard lock(state_->mutex);
    State::startWorker(state_);
    std::thread([state = state_] { State::watch(state); }).detach();
}

BoundedCallQueue::~BoundedCallQueue() {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
    state_->changed.notify_all();
}

bool BoundedCallQueue::run(double seconds, std::function<void(GCancellable*)> body) {
    struct Outcome {
        std::mutex mutex;
        std::condition_variable told;
        std::optional<bool> ran;
    };
    auto outcome = std::make_shared<Outcome>();
    state_->enqueue(std::make_shared<Call>(
        std::move(body),
        [outcome](bool ran) {
            std::lock_guard lock(outcome->mutex);
            outcome->ran = ran;
            outcome->told.notify_all();
        },
        seconds, false));
    std::unique_lock lock(outcome->mutex);
    outcome->told.wait(lock, [&] { return outcome->ran.has_value(); });
    return *outcome->ran;
}

void BoundedCallQueue::post(double seconds, std::function<void(GCancellable*)> body, std::function<void(bool)> finished) {
    state_->enqueue(std::make_shared<Call>(std::move(body), std::move(finished), seconds, true));
}

std::size_t BoundedCallQueue::waiting() const {
    std::lock_guard lock(state_->mutex);
    std::size_t count = 0;
    for (const auto& call : state_->calls) count += call->stage == Call::Stage::waiting;
    return count;
}

}  // namespace brivel
