#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <utility>

namespace brivel {

// Back-pressure for a socket read on the shared I/O thread whose bytes are processed on the
// owner's queue: without it a peer that sends faster than that queue drains fills memory with
// copies waiting their turn. The reader counts each piece it hands over; the owner counts it off
// once processed. Past kLimit unprocessed bytes the reader stops asking the socket for more (the
// peer's sends then stall in TCP), and once the owner has worked the backlog down to kResumeAt it
// calls `resume`, which must start the next read. Either side may run first: exactly one of them
// restarts a parked reader.
class ReceiveBacklog {
public:
    static constexpr std::size_t kLimit = 4 << 20;
    static constexpr std::size_t kResumeAt = kLimit / 2;

    explicit ReceiveBacklog(std::function<void()> resume) : resume_(std::move(resume)) {}
    ReceiveBacklog(const ReceiveBacklog&) = delete;
    ReceiveBacklog& operator=(const ReceiveBacklog&) = delete;

    // Reader: these bytes are on their way to the owner.
    void handedOver(std::size_t bytes) { unprocessed_.fetch_add(bytes); }

    // Reader, after handing a piece over: true when it may read on at once; false when it has
    // parked and `resume` will restart it.
    bool mayReadOn() {
        if (unprocessed_.load() <= kLimit) return true;
        parked_.store(true);
        // The owner may have worked the backlog off between the check and the flag.
        return unprocessed_.load() <= kResumeAt && parked_.exchange(false);
    }

    // Owner: these bytes have been processed (or dropped).
    void processed(std::size_t bytes) {
        const std::size_t left = unprocessed_.fetch_sub(bytes) - bytes;
        if (left <= kResumeAt && parked_.exchange(false) && resume_) resume_();
    }

    std::size_t unprocessed() const { return unprocessed_.load(); }

private:
    const std::function<void()> resume_;
    std::atomic<std::size_t> unprocessed_{0};
    std::atomic<bool> parked_{false};
};

}  // namespace brivel
