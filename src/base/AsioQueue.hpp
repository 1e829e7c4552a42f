#pragma once

// Only for .cpp files that bind Asio I/O objects to a queue: it pulls in Boost.Asio.
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <thread>

#include "base/Queue.hpp"

namespace brivel {

// A queue backed by one io_context run by one thread of its own. I/O objects constructed on
// `context()` complete their handlers on this queue, so socket callbacks need no extra hop.
class AsioQueue final : public Queue {
public:
    explicit AsioQueue(std::string label);
    ~AsioQueue() override;

    void async(std::function<void()> task) override;
    Cancelable after(double seconds, std::function<void()> task) override;
    bool isCurrent() const override;
    double now() const override;

    boost::asio::io_context& context() { return state_->context; }

private:
    // Shared with the worker thread, so a queue whose last owner lets go inside one of its own
    // tasks keeps its io_context alive until that task has returned.
    struct State {
        // No concurrency hint of 1: with it, Asio keeps the tasks a queue gives itself aside until
        // the running task returns, so a task another thread posts meanwhile, even one caused by
        // them, would run first. A serial queue runs its tasks in the order they were given.
        boost::asio::io_context context;
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
            boost::asio::make_work_guard(context)};
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::thread thread_;
};

}  // namespace brivel
