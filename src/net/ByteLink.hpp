#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Bytes.hpp"
#include "base/Queue.hpp"
#include "net/TransportKind.hpp"

namespace brivel {

// An ordered, reliable byte stream with no message boundaries: what every transport hands the
// secure channel. Contract of every implementation:
// - the user sets the callbacks before start(); every callback runs on the start() queue;
// - onReady at most once, before any onData; onData delivers the stream in order, split anywhere;
// - onClose at most once, nothing after it; no reason for close(), the peer's orderly end or a
//   cancellation, a human-readable reason for a failure;
// - each send's completion runs exactly once, in call order, whether the bytes went out or not;
// - close() ends the link and reports onClose without a reason unless the end was already reported.
class ByteLink {
public:
    virtual ~ByteLink() = default;

    virtual TransportKind kind() const = 0;
    virtual void start(QueuePtr queue) = 0;
    virtual void send(Bytes bytes, std::function<void()> completion) = 0;
    virtual void close() = 0;

    std::function<void()> onReady;
    std::function<void(ByteView)> onData;
    std::function<void(std::optional<std::string>)> onClose;
};

using ByteLinkPtr = std::shared_ptr<ByteLink>;

}  // namespace brivel
