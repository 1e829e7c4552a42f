#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/Queue.hpp"
#include "net/ByteLink.hpp"

namespace brivel {

// A TCP listener of the local network. Callbacks are set before start() and run on its queue.
class LanListener {
public:
    virtual ~LanListener() = default;

    // The port the system chose; known from creation on.
    virtual std::uint16_t port() const = 0;
    virtual void start(QueuePtr queue) = 0;
    // Stops listening; nothing is reported afterwards.
    virtual void cancel() = 0;

    std::function<void()> onReady;
    // At most once; the listener accepts nothing afterwards.
    std::function<void(std::string error)> onFailed;
    // One LAN link per accepted connection, not started.
    std::function<void(ByteLinkPtr link)> onConnection;
};

using LanListenerPtr = std::shared_ptr<LanListener>;
// Creates a bound, listening listener whose connections run on `netQueue`, or nothing when the
// system refuses one.
using LanListenerFactory = std::function<LanListenerPtr(const QueuePtr& netQueue)>;

}  // namespace brivel
