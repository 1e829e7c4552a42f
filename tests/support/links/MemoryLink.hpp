#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/ByteLink.hpp"

namespace brivel::testing {

// An in-memory ByteLink that keeps the ByteLink contract and lets a test steer it: feed bytes in,
// read what was sent, hold send completions back and release them from any thread, end the link
// with a reason, and make close() report its end before it returns. Two ends can be joined back to
// back, so one end's sends arrive at the other.
class MemoryLink final : public ByteLink, public std::enable_shared_from_this<MemoryLink> {
public:
    static std::shared_ptr<MemoryLink> make(TransportKind kind = TransportKind::lan);
    static std::pair<std::shared_ptr<MemoryLink>, std::shared_ptr<MemoryLink>> makePair(
        TransportKind kind = TransportKind::lan);

    TransportKind kind() const override { return kind_; }
    void start(QueuePtr queue) override;
    void send(Bytes bytes, std::function<void()> completion) override;
    void close() override;
    std::string peerAddress() const override;

    // --- test controls, callable from any thread ---

    // The address the link reports its peer at (none at first).
    void setPeerAddress(std::string address);
    // As if these bytes arrived from the peer; delivered on the link's queue, after any earlier
    // delivery, and never after the link's end.
    void receive(Bytes bytes);
    // The link ends on its own: a reason for a failure, none for the peer's orderly end.
    void fail(std::optional<std::string> reason);
    // While held, send completions wait until completeSends() runs them.
    void holdCompletions(bool hold);
    // Runs up to `count` held completions, oldest first, on the calling thread; returns how many.
    std::size_t completeSends(std::size_t count = SIZE_MAX);
    std::size_t heldCompletions() const;
    // close() reports onClose before it returns instead of on the queue's next turn.
    void reportCloseInline(bool value);
    // send() runs its completion before it returns, as a link that has already ended may.
    void completeSendsInline(bool value);

    Bytes sentBytes() const;       // everything handed to send(), in order
    std::vector<Bytes> sends() const;  // one entry per send() call
    std::size_t closeCalls() const;
    bool started() const;
    bool closeReported() const;    // onClose has run
    bool readyReported() const;    // onReady has run

private:
    explicit MemoryLink(TransportKind kind) : kind_(kind) {}

    void post(std::function<void()> task);  // on the queue, or kept until start()
    void end(std::optional<std::string> reason, bool inlineReport);
    void reportClose(std::optional<std::string> reason);

    TransportKind kind_;
    std::weak_ptr<MemoryLink> peer_;

    mutable std::mutex mutex_;
    QueuePtr queue_;
    std::vector<std::function<void()>> beforeStart_;
    std::deque<std::function<void()>> held_;
    std::vector<Bytes> sent_;
    bool hold_ = false;
    bool inlineClose_ = false;
    bool inlineSends_ = false;
    bool ended_ = false;           // decided: nothing more is carried
    bool closeReported_ = false;
    bool readyReported_ = false;
    std::size_t closeCalls_ = 0;
    std::string peerAddress_;
};

}  // namespace brivel::testing
