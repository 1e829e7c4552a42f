/*
 * Runs a serial queue on one thread that drives a shared io_context until the work guard is
 * dropped and the context stopped. async posts a task and after arms a steady_timer; both run on
 * that thread. The thread holds State, so the context outlives the queue object.
 */
#include "base/AsioQueue.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <pthread.h>

namespace brivel {

AsioQueue::AsioQueue(std::string label) : Queue(std::move(label)) {
    // Linux allows 15 characters in a thread name, hence the cut; the lambda copies state_ so it
    // never touches this.
    thread_ = std::thread([state = state_, name = this->label().substr(0, 15)] {
        pthread_setname_np(pthread_self(), name.c_str());
        state->context.run();
    });
}

AsioQueue::~AsioQueue() {
    // With the guard gone and the context stopped, run() returns after the current handler, and
    // queued tasks do not run.
    state_->work.reset();
    state_->context.stop();
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // the last owner let go from inside a task; the thread ends after it
    } else {
        thread_.join();
    }
}

void AsioQueue::async(std::function<void()> task) { boost::asio::post(state_->context, std::move(task)); }

Cancelable AsioQueue::after(double seconds, std::function<void()> task) {
    Cancelable handle;
    auto timer = std::make_shared<boost::asio::steady_timer>(state_->context);
    // A negative delay counts as zero, so the task runs on a later turn of the loop.
    timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds < 0 ? 0 : seconds)));
    // The handler holds the timer so it lives until the wait ends; a stopped wait (an error) or a
    // canceled handle skips the task.
    timer->async_wait([timer, handle, task = std::move(task)](const boost::system::error_code& error) {
        if (!error && !handle.isCanceled()) task();
    });
    return handle;
}

bool AsioQueue::isCurrent() const { return thread_.get_id() == std::this_thread::get_id(); }

double AsioQueue::now() const { return monotonicSeconds(); }

QueuePtr makeThreadQueue(std::string label) { return std::make_shared<AsioQueue>(std::move(label)); }

}  // namespace brivel
