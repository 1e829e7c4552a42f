/*
 * Builds repeating work out of the queue's one-shot `after`: each run schedules the next, and
 * every copy of the returned handle shares the flag checked before and after each run.
 */
#include "base/Queue.hpp"

#include <chrono>

namespace brivel {

namespace {
void scheduleRepeating(Queue& queue, double seconds, std::shared_ptr<std::function<void()>> task, Cancelable handle) {
    queue.after(seconds, [&queue, seconds, task, handle] {
        if (handle.isCanceled()) return;
        (*task)();
        // Checked again after the task, so a task that cancels its own handle ends the chain.
        if (!handle.isCanceled()) scheduleRepeating(queue, seconds, task, handle);
    });
}
}  // namespace

Cancelable Queue::every(double seconds, std::function<void()> task) {
    Cancelable handle;
    scheduleRepeating(*this, seconds, std::make_shared<std::function<void()>>(std::move(task)), handle);
    return handle;
}

double monotonicSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace brivel
