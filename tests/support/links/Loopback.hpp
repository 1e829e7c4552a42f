#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/Bytes.hpp"
#include "base/Queue.hpp"
#include "net/NWLink.hpp"
#include "support/links/QueueWaits.hpp"

namespace brivel::testing {

// A TCP listener on 127.0.0.1 whose connections become LAN links on an AsioQueue (the queue
// must come from makeThreadQueue). Accepting blocks the calling thread, up to a timeout.
class LoopbackListener {
public:
    explicit LoopbackListener(QueuePtr queue);
    ~LoopbackListener();
    std::uint16_t port() const;
    // Nothing when no peer connected in time.
    std::shared_ptr<NWLink> accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A LAN link that connected to the given loopback port, on an AsioQueue.
std::shared_ptr<NWLink> connectLink(const QueuePtr& queue, std::uint16_t port);

// A plain blocking client socket, so a test can play the peer byte by byte.
class RawClient {
public:
    explicit RawClient(std::uint16_t port);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void sendAll(ByteView bytes);
    // Exactly `count` bytes, or nothing on end of stream, error or timeout.
    std::optional<Bytes> read(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // One whole link frame (kind and payload), or nothing.
    std::optional<std::pair<std::uint8_t, Bytes>> readFrame(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Whether the peer ended the stream within the timeout; bytes before the end are skipped.
    bool sawEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void shutdownWrite();
    // Closes with a reset instead of an orderly end.
    void reset();

private:
    int fd_ = -1;
};

}  // namespace brivel::testing
