/*
 * Records what links report into one LinkRecord, and counts completion callbacks. Each callback
 * folds its event into the record through update(); the wait helpers block until a predicate on
 * that record holds. Completions holds the queue that callbacks are expected to run on.
 */
#include "support/links/LinkEvents.hpp"

#include <algorithm>

namespace brivel::testing {

void LinkEvents::attach(ByteLink& link) {
    link.onReady = [this] { update([](LinkRecord& r) { ++r.ready; }); };
    link.onData = [this](ByteView bytes) {
        update([&](LinkRecord& r) {
            // Checked before appending, so a delivery after onClose or before onReady shows up as
            // a count.
            if (!r.closes.empty()) ++r.dataCallsAfterClose;
            if (r.ready == 0) ++r.dataCallsBeforeReady;
            // Keeps the largest single delivery; chunks of 3 and 10 bytes leave 10.
            r.largestDelivery = std::max(r.largestDelivery, bytes.size());
            r.data.insert(r.data.end(), bytes.begin(), bytes.end());
        });
    };
    link.onClose = [this](std::optional<std::string> reason) {
        update([&](LinkRecord& r) { r.closes.push_back(reason); });
    };
}

void LinkEvents::attach(RelaySocket& socket) {
    // Sets the ByteLink callbacks first; onText is then added on top of them.
    attach(static_cast<ByteLink&>(socket));
    socket.onText = [this](std::string text) { update([&](LinkRecord& r) { r.texts.push_back(text); }); };
}

std::function<void()> LinkEvents::completion(int id) {
    return [this, id] { update([id](LinkRecord& r) { r.completions.push_back(id); }); };
}

bool LinkEvents::waitReady() const {
    return waitFor([](const LinkRecord& r) { return r.ready > 0; });
}

bool LinkEvents::waitClosed() const {
    return waitFor([](const LinkRecord& r) { return !r.closes.empty(); });
}

bool LinkEvents::waitData(std::size_t count) const {
    return waitFor([&](const LinkRecord& r) { return r.data.size() >= count; });
}

std::function<void()> Completions::make() {
    return [this] {
        // Measured on the thread running the completion, before update(). With no queue given,
        // nothing counts as off the queue.
        const bool offQueue = queue_ && !queue_->isCurrent();
        update([&](CompletionCount& c) {
            ++c.count;
            if (offQueue) ++c.offQueue;
        });
    };
}

bool Completions::waitFor(int count, std::chrono::milliseconds timeout) const {
    // Calls the predicate form of waitFor that the using-declaration keeps visible.
    return waitFor([count](const CompletionCount& c) { return c.count >= count; }, timeout);
}

}  // namespace brivel::testing
