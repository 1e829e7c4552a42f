#pragma once

#include <cstddef>
#include <functional>
#include <memory>

typedef struct _GCancellable GCancellable;

namespace brivel {

// Runs blocking calls one after another on one thread of its own, each for at most a bound. At
// the bound a call that has begun is cancelled (libsecret usually returns at once, but not
// always: a daemon that dies in the middle of an unlock leaves the call waiting for ever) and a
// call that has not begun is dropped, never run later. The calls after a late one still wait for
// it, so the Secret Service sees them in the order they were made: a save that outlived its bound
// can never land after the removal that followed it. Only a call that still runs a second after
// its cancellation is left behind on its thread, so that one hung call cannot hold every later one.
// A watch thread of the queue's own keeps the bounds, so no caller has to wait for them.
class BoundedCallQueue {
public:
    BoundedCallQueue();
    // Does not wait for a call in progress: calls already queued still run, within their bounds,
    // and the threads end after them on their own.
    ~BoundedCallQueue();
    BoundedCallQueue(const BoundedCallQueue&) = delete;
    BoundedCallQueue& operator=(const BoundedCallQueue&) = delete;

    // Whether `call` ran to its end within `seconds` of this request. The call must keep what it
    // writes alive by itself: after a false return it may still be running.
    bool run(double seconds, std::function<void(GCancellable*)> call);

    // Queues `call` behind every call made before and returns at once. Its bound of `seconds`
    // counts from its turn, so a slow call ahead of it does not use up its time. `finished` is
    // told once, on one of the queue's threads, whether the call ran to its end within its bound.
    void post(double seconds, std::function<void(GCancellable*)> call, std::function<void(bool)> finished);

    // Requests that wait for their turn.
    std::size_t waiting() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace brivel
