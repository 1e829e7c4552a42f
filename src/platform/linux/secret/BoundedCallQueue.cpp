#include "platform/linux/secret/BoundedCallQueue.hpp"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace brivel {

namespace {

struct Call {
    enum class Stage { waiting, running, done, dropped };
    std::function<void(GCancellable*)> body;
    GCancellable* cancellable = g_cancellable_new();
    Stage stage = Stage::waiting;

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

    void work() {
        std::unique_lock lock(mutex);
        while (true) {
            changed.wait(lock, [&] { return closing || !calls.empty(); });
            if (calls.empty()) return;
            auto call = std::move(calls.front());
            calls.pop_front();
            if (call->stage == Call::Stage::dropped) continue;
            call->stage = Call::Stage::running;
            lock.unlock();
            call->body(call->cancellable);
            call->body = nullptr;
            lock.lock();
            call->stage = Call::Stage::done;
            changed.notify_all();
        }
    }
};

BoundedCallQueue::BoundedCallQueue() : state_(std::make_shared<State>()) {
    // The thread holds the state, so a call that hangs past this queue's life still has it.
    std::thread([state = state_] { state->work(); }).detach();
}

BoundedCallQueue::~BoundedCallQueue() {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
    state_->changed.notify_all();
}

bool BoundedCallQueue::run(double seconds, std::function<void(GCancellable*)> body) {
    auto call = std::make_shared<Call>(std::move(body));
    std::unique_lock lock(state_->mutex);
    state_->calls.push_back(call);
    state_->changed.notify_all();
    if (state_->changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                 [&] { return call->stage == Call::Stage::done; }))
        return true;
    if (call->stage == Call::Stage::waiting) {
        call->stage = Call::Stage::dropped;
        return false;
    }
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
