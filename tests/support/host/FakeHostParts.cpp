/*
 * Lets a test decide what fake LAN listeners report and what the listener factory makes.
 * becomeReady, failWith and deliver each post their callback through report onto the queue given
 * at start. The factory logs each attempt's clock time, consumes its script and hands out
 * listeners.
 */
#include "support/host/FakeHostParts.hpp"

namespace brivel {

void FakeLanListener::report(std::function<void(FakeLanListener&)> event) {
    // Before start there is no queue, so a report made then is dropped, not held for later.
    if (!queue_) return;
    // The captured shared_ptr keeps the listener alive until the queue runs the report, and
    // canceled is checked only then, so a cancel in between silences it.
    queue_->async([self = shared_from_this(), event = std::move(event)] {
        if (!self->canceled) event(*self);
    });
}

void FakeLanListener::becomeReady() {
    report([](FakeLanListener& listener) {
        if (listener.onReady) listener.onReady();
    });
}

void FakeLanListener::failWith(std::string error) {
    if (failed_) return;  // a listener fails once
    failed_ = true;
    report([error = std::move(error)](FakeLanListener& listener) {
        if (listener.onFailed) listener.onFailed(error);
    });
}

void FakeLanListener::deliver(ByteLinkPtr link) {
    report([link = std::move(link)](FakeLanListener& listener) {
        if (listener.onConnection) listener.onConnection(link);
    });
}

LanListenerFactory FakeLanListenerFactory::factory() {
    return [this](const QueuePtr&) -> LanListenerPtr {
        attempts.push_back(clock ? clock() : 0);
        if (onCreate) onCreate();
        bool succeed = true;
        if (!script.empty()) {
            succeed = script.front();
            script.pop_front();
        }
        if (!succeed) return nullptr;
        // Ports follow creation order: the first listener gets 40000, the second 40001; refused
        // attempts use none.
        auto listener = std::make_shared<FakeLanListener>(std::uint16_t(40000 + made.size()));
        made.push_back(listener);
        return listener;
    };
}

}  // namespace brivel
