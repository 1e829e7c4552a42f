/*
 * An in-memory ByteLink pair for tests. Every callback goes through post(), which queues it on the
 * link's queue, or holds it until start() and then queues it after onReady. send() hands bytes to
 * the peer's receive(), which posts them as data. end() is one-shot: it marks the link ended,
 * posts an orderly end to the peer behind its pending data, and reports onClose once. Test
 * controls change the mutex-guarded flags.
 */
#include "support/links/MemoryLink.hpp"

namespace brivel::testing {

std::shared_ptr<MemoryLink> MemoryLink::make(TransportKind kind) {
    // Uses new because the constructor is private and make_shared cannot reach it.
    return std::shared_ptr<MemoryLink>(new MemoryLink(kind));
}

std::pair<std::shared_ptr<MemoryLink>, std::shared_ptr<MemoryLink>> MemoryLink::makePair(TransportKind kind) {
    auto a = make(kind);
    auto b = make(kind);
    // The peer links are weak, so the pair does not keep itself alive.
    a->peer_ = b;
    b->peer_ = a;
    return {a, b};
}

void MemoryLink::post(std::function<void()> task) {
    QueuePtr queue;
    {
        std::lock_guard lock(mutex_);
        if (!queue_) {
            beforeStart_.push_back(std::move(task));
            return;
        }
        queue = queue_;
    }
    // Queued outside the lock, so a task that runs at once can take the mutex again.
    queue->async(std::move(task));
}

void MemoryLink::start(QueuePtr queue) {
    std::vector<std::function<void()>> waiting;
    {
        std::lock_guard lock(mutex_);
        // A second start() is ignored.
        if (queue_) return;
        queue_ = queue;
        waiting.swap(beforeStart_);
    }
    std::weak_ptr<MemoryLink> weak = weak_from_this();
    // Posted before the waiting tasks, so onReady comes before anything fed in before start.
    queue->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->mutex_);
            // If the link ended before this task ran, onReady is never reported.
            if (self->ended_ || self->readyReported_) return;
            self->readyReported_ = true;
        }
        if (self->onReady) self->onReady();
    });
    for (auto& task : waiting) queue->async(std::move(task));
}

void MemoryLink::send(Bytes bytes, std::function<void()> completion) {
    std::shared_ptr<MemoryLink> peer;
    bool hold, inlineCompletion;
    {
        std::lock_guard lock(mutex_);
        // Holds while older completions wait. Example: hold on, send A, hold off, send B; B still
        // queues behind A.
        hold = hold_ || !held_.empty();  // completions stay in call order
        inlineCompletion = inlineSends_;
        // After the end a send is neither recorded nor delivered, but its completion still runs.
        if (!ended_) {
            sent_.push_back(bytes);
            peer = peer_.lock();
        }
        // An empty completion is held too, and completeSends counts it.
        if (hold) held_.push_back(std::move(completion));
    }
    if (peer) peer->receive(std::move(bytes));
    if (hold || !completion) return;
    if (inlineCompletion)
        completion();
    else
        post(std::move(completion));
}

void MemoryLink::close() {
    bool inlineReport;
    {
        std::lock_guard lock(mutex_);
        ++closeCalls_;
        // An inline report needs a queue; before start the report is posted and waits.
        inlineReport = inlineClose_ && queue_;
    }
    end(std::nullopt, inlineReport);
}

void MemoryLink::fail(std::optional<std::string> reason) { end(std::move(reason), false); }

void MemoryLink::end(std::optional<std::string> reason, bool inlineReport) {
    std::shared_ptr<MemoryLink> peer;
    {
        std::lock_guard lock(mutex_);
        // Only the first end counts; close() after fail() only bumps closeCalls.
        if (ended_) return;
        ended_ = true;
        peer = peer_.lock();
    }
    // The far end sees an orderly end after everything that was sent before it.
    if (peer) {
        std::weak_ptr<MemoryLink> weakPeer = peer;
        // Queued behind data already posted to the peer, so the far end closes with no reason only
        // after that data.
        peer->post([weakPeer] {
            if (auto far = weakPeer.lock()) far->end(std::nullopt, true);
        });
    }
    if (inlineReport) {
        reportClose(std::move(reason));
    } else {
        std::weak_ptr<MemoryLink> weak = weak_from_this();
        // Captures a copy of the reason; the task does nothing if the link has been destroyed.
        post([weak, reason] {
            if (auto self = weak.lock()) self->reportClose(reason);
        });
    }
}

void MemoryLink::reportClose(std::optional<std::string> reason) {
    {
        std::lock_guard lock(mutex_);
        // Keeps onClose to a single call when an inline report and a posted report race.
        if (closeReported_) return;
        closeReported_ = true;
    }
    if (onClose) onClose(std::move(reason));
}

void MemoryLink::receive(Bytes bytes) {
    std::weak_ptr<MemoryLink> weak = weak_from_this();
    post([weak, bytes = std::move(bytes)] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->mutex_);
            // Checked when the task runs, so data queued before the end is dropped.
            if (self->ended_ || self->closeReported_) return;
        }
        if (self->onData) self->onData(bytes);
    });
}

void MemoryLink::holdCompletions(bool hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
}

std::size_t MemoryLink::completeSends(std::size_t count) {
    std::size_t done = 0;
    // Runs completions on the caller's thread without the lock, so they may call send().
    while (done < count) {
        std::function<void()> completion;
        {
            std::lock_guard lock(mutex_);
            if (held_.empty()) break;
            completion = std::move(held_.front());
            held_.pop_front();
        }
        if (completion) completion();
        ++done;
    }
    return done;
}

std::size_t MemoryLink::heldCompletions() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

void MemoryLink::reportCloseInline(bool value) {
    std::lock_guard lock(mutex_);
    inlineClose_ = value;
}

void MemoryLink::completeSendsInline(bool value) {
    std::lock_guard lock(mutex_);
    inlineSends_ = value;
}

Bytes MemoryLink::sentBytes() const {
    std::lock_guard lock(mutex_);
    Bytes all;
    // Joins every chunk in send order; sends() keeps the chunk boundaries.
    for (const auto& chunk : sent_) all.insert(all.end(), chunk.begin(), chunk.end());
    return all;
}

std::vector<Bytes> MemoryLink::sends() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

std::string MemoryLink::peerAddress() const {
    std::lock_guard lock(mutex_);
    return peerAddress_;
}

void MemoryLink::setPeerAddress(std::string address) {
    std::lock_guard lock(mutex_);
    peerAddress_ = std::move(address);
}

std::size_t MemoryLink::closeCalls() const {
    std::lock_guard lock(mutex_);
    return closeCalls_;
}

bool MemoryLink::started() const {
    std::lock_guard lock(mutex_);
    return queue_ != nullptr;
}

bool MemoryLink::closeReported() const {
    std::lock_guard lock(mutex_);
    return closeReported_;
}

bool MemoryLink::readyReported() const {
    std::lock_guard lock(mutex_);
    return readyReported_;
}

}  // namespace brivel::testing
