#include "platform/linux/qt/QtMainQueue.hpp"

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace brivel {

struct QtMainQueue::State : std::enable_shared_from_this<State> {
    std::mutex mutex;
    std::map<std::pair<double, std::uint64_t>, std::function<void()>> tasks;
    std::uint64_t sequence = 0;
    bool wakePosted = false;
    bool closed = false;

    // Both live on the GUI thread; only the GUI thread touches the timer.
    QObject* context = nullptr;
    QTimer* timer = nullptr;
    QThread* thread = nullptr;

    void wake() {
        std::weak_ptr<State> weak = weak_from_this();
        QMetaObject::invokeMethod(
            context,
            [weak] {
                if (auto self = weak.lock()) self->drain();
            },
            Qt::QueuedConnection);
    }

    // GUI thread. Runs the tasks that are due and were scheduled before it began, so Qt's own
    // events (the clipboard's X requests among them) get their turn between batches; then
    // times the next one.
    void drain() {
        auto keep = shared_from_this();
        std::uint64_t limit;
        {
            std::lock_guard lock(mutex);
            wakePosted = false;
            limit = sequence;
        }
        const double now = monotonicSeconds();
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(mutex);
                if (closed) return;
                auto next = tasks.begin();
                if (next == tasks.end() || next->first.first > now || next->first.second >= limit) break;
                task = std::move(next->second);
                tasks.erase(next);
            }
            task();
        }
        std::optional<double> due;
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            if (!tasks.empty()) due = tasks.begin()->first.first;
        }
        if (!due) return timer->stop();
        const double wait = std::ceil((*due - monotonicSeconds()) * 1000);
        timer->start(int(std::clamp(wait, 0.0, double(INT32_MAX))));
    }
};

std::shared_ptr<QtMainQueue> QtMainQueue::create(std::string label) {
    return std::make_shared<QtMainQueue>(Private{}, std::move(label));
}

QtMainQueue::QtMainQueue(Private, std::string label) : Queue(std::move(label)), state_(std::make_shared<State>()) {
    QThread* gui = QCoreApplication::instance()->thread();
    state_->thread = gui;
    state_->context = new QObject;
    state_->timer = new QTimer(state_->context);
    state_->timer->setSingleShot(true);
    state_->timer->setTimerType(Qt::PreciseTimer);
    std::weak_ptr<State> weak = state_;
    QObject::connect(state_->timer, &QTimer::timeout, state_->context, [weak] {
        if (auto self = weak.lock()) self->drain();
    });
    // Made here, run there: from now on only the GUI thread touches them.
    if (state_->context->thread() != gui) state_->context->moveToThread(gui);
}

QtMainQueue::~QtMainQueue() {
    std::map<std::pair<double, std::uint64_t>, std::function<void()>> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        dropped.swap(state_->tasks);
    }
    // Possibly from inside one of its own tasks: the context goes once that task has returned.
    state_->context->deleteLater();
}

void QtMainQueue::schedule(double due, std::function<void()> task) {
    bool wake = false;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return;
        state_->tasks.emplace(std::pair{due, state_->sequence++}, std::move(task));
        wake = !std::exchange(state_->wakePosted, true);
    }
    if (wake) state_->wake();
}

void QtMainQueue::async(std::function<void()> task) { schedule(monotonicSeconds(), std::move(task)); }

Cancelable QtMainQueue::after(double seconds, std::function<void()> task) {
    Cancelable handle;
    schedule(monotonicSeconds() + std::max(0.0, seconds), [handle, task = std::move(task)] {
        if (!handle.isCanceled()) task();
    });
    return handle;
}

bool QtMainQueue::isCurrent() const { return QThread::currentThread() == state_->thread; }

double QtMainQueue::now() const { return monotonicSeconds(); }

}  // namespace brivel
