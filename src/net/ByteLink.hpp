#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Bytes.hpp"
#include "base/Queue.hpp"
#include "net/TransportKind.hpp"

namespace brivel {

// Bytes to send as one: head, the body from bodyStart on, and tail, back to back. A sealed frame
// travels this way so that its body stays in the buffer it was sealed in.
struct LinkPieces {
    Bytes head;
    Bytes body;
    std::size_t bodyStart = 0;  // at most body.size()
    Bytes tail;

    static LinkPieces whole(Bytes bytes) {
        LinkPieces pieces;
        pieces.body = std::move(bytes);
        return pieces;
    }

    ByteView sentBody() const { return ByteView(body).subspan(bodyStart); }
    std::size_t size() const { return head.size() + sentBody().size() + tail.size(); }
    // The three in one buffer (head's, grown once).
    Bytes joined() && {
        const ByteView rest = sentBody();
        head.reserve(size());
        head.insert(head.end(), rest.begin(), rest.end());
        head.insert(head.end(), tail.begin(), tail.end());
        return std::move(head);
    }
};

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
    // The same as send() of the pieces joined, with one completion. Links that write a sequence of
    // buffers at once take the pieces as they are; the others get them joined, which copies.
    virtual void sendPieces(LinkPieces pieces, std::function<void()> completion) {
        send(std::move(pieces).joined(), std::move(completion));
    }
    virtual void close() = 0;
    // The network address the peer connects from, for telling peers apart; empty where the
    // transport has none (USB, the relay).
    virtual std::string peerAddress() const { return {}; }

    std::function<void()> onReady;
    std::function<void(ByteView)> onData;
    std::function<void(std::optional<std::string>)> onClose;
};

using ByteLinkPtr = std::shared_ptr<ByteLink>;

}  // namespace brivel
