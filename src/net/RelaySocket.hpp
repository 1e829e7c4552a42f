#pragma once

#include <functional>
#include <memory>
#include <string>

#include "net/ByteLink.hpp"

namespace brivel {

// The relay connection as the relay host sees it: a byte link that also carries the relay's own
// text words ("peer-joined", "peer-left" in, "kick" out). WebSocketLink is the real one.
class RelaySocket : public ByteLink {
public:
    // A text message from the relay; never mixed with onData.
    std::function<void(std::string)> onText;
    // Sends one text message; the completion runs once, like a send's. Before start() it runs at
    // once and nothing is sent.
    virtual void sendText(std::string text, std::function<void()> completion) = 0;
    // Gives up the binary writes not yet begun, meant for a viewer the relay no longer forwards
    // to: their completions still run once each, in order. Text messages, and a write already
    // under way, still go out.
    virtual void dropQueuedData() = 0;
};

using RelaySocketPtr = std::shared_ptr<RelaySocket>;

}  // namespace brivel
