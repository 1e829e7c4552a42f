#pragma once

#include <memory>
#include <optional>
#include <string>

#include "net/ByteLink.hpp"

namespace brivel {

class RelayHost;

// The byte link to the one viewer that joined a relay host's room. It rides on the relay host's
// socket and lives on the relay host's queue, which is also the channel's queue.
class RelayPeerLink final : public ByteLink {
public:
    // Bytes that arrive before the channel starts the link wait for it, up to this much.
    static constexpr std::size_t kMaxEarlyBytes = 8 * 1024 * 1024;

    explicit RelayPeerLink(std::weak_ptr<RelayHost> host);

    TransportKind kind() const override { return TransportKind::relay; }
    // Reports ready at once; the queue is not kept, events already arrive on the host's queue.
    void start(QueuePtr queue) override;
    void send(Bytes bytes, std::function<void()> completion) override;
    // The host side ends the link: tells the relay "kick" and reports an orderly close.
    void close() override;
    // The relay side ended the link.
    void terminate(std::string reason);

private:
    friend class RelayHost;
    void deliver(ByteView bytes);
    void finish(std::optional<std::string> reason);

    std::weak_ptr<RelayHost> host_;
    Bytes early_;
    // An end that came before the channel started the link, reported when it does.
    std::optional<std::optional<std::string>> unreportedClose_;
    bool started_ = false;
    bool finished_ = false;
};

}  // namespace brivel
