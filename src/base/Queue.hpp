#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace brivel {

// A handle on scheduled work. Copies share one flag; dropping the handle does not cancel.
class Cancelable {
public:
    Cancelable() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
    void cancel() const { flag_->store(true); }
    bool isCanceled() const { return flag_->load(); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

// A serial executor: tasks run one at a time, in the order they became due.
class Queue {
public:
    explicit Queue(std::string label) : label_(std::move(label)) {}
    virtual ~Queue() = default;
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    virtual void async(std::function<void()> task) = 0;
    // Runs the task once, `seconds` from now, unless the handle was canceled first.
    virtual Cancelable after(double seconds, std::function<void()> task) = 0;
    // Runs the task every `seconds` until the handle is canceled.
    Cancelable every(double seconds, std::function<void()> task);
    virtual bool isCurrent() const = 0;
    // Monotonic time in seconds on this queue's clock (virtual for ManualQueue).
    virtual double now() const = 0;

    const std::string& label() const { return label_; }

private:
    std::string label_;
};

using QueuePtr = std::shared_ptr<Queue>;

// A queue with a thread of its own (the real executor of the program).
QueuePtr makeThreadQueue(std::string label);

// Seconds on CLOCK_MONOTONIC: the clock capture time stamps and real queues use.
double monotonicSeconds();

}  // namespace brivel
