#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

#include <QCoreApplication>
#include <QMetaObject>

namespace brivel::test {

// Runs `work` on the GUI thread (where the Qt event loop of QtTestMain runs) and waits for its
// result; a loop that does not get to it within a minute fails the test instead of hanging it.
template <class Work>
auto onGuiThread(Work work) {
    auto task = std::make_shared<std::packaged_task<decltype(work())()>>(std::move(work));
    auto result = task->get_future();
    QMetaObject::invokeMethod(QCoreApplication::instance(), [task] { (*task)(); }, Qt::QueuedConnection);
    if (result.wait_for(std::chrono::minutes(1)) != std::future_status::ready)
        throw std::runtime_error("the GUI thread did not run a task within a minute");
    return result.get();
}

}  // namespace brivel::test
