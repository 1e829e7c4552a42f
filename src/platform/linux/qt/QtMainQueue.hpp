#pragma once

#include <memory>
#include <string>

#include "base/Queue.hpp"

namespace brivel {

// A serial queue whose tasks run on the thread of the Qt event loop (the GUI thread), between
// Qt's own events. Tasks and timers are kept here, in order of due time, under a lock of our
// own; Qt only wakes the loop and times the next due task.
class QtMainQueue final : public Queue {
public:
    // Needs the QCoreApplication (or QGuiApplication) to exist; callable from any thread.
    static std::shared_ptr<QtMainQueue> create(std::string label = "brivel.main");
    ~QtMainQueue() override;

    void async(std::function<void()> task) override;
    Cancelable after(double seconds, std::function<void()> task) override;
    bool isCurrent() const override;
    double now() const override;

    struct State;

private:
    struct Private {};

public:
    QtMainQueue(Private, std::string label);

private:
    void schedule(double due, std::function<void()> task);
    std::shared_ptr<State> state_;
};

}  // namespace brivel
