#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/ByteLink.hpp"

namespace brivel {

// A byte link over a connected stream socket: the USB tunnel that usbmuxd turned into a raw
// pipe to the device's port. The link owns the descriptor from construction on and closes it
// however it ends, started or not. Writes never raise SIGPIPE: a dead peer is an EPIPE error.
// Reading pauses while the queue holds more than ReceiveBacklog::kLimit bytes the link has not
// delivered yet.
class FDLink final : public ByteLink, public std::enable_shared_from_this<FDLink> {
public:
    FDLink(int fd, TransportKind kind);
    ~FDLink() override;

    TransportKind kind() const override { return kind_; }
    void start(QueuePtr queue) override;
    void send(Bytes bytes, std::function<void()> completion) override;
    void sendPieces(LinkPieces pieces, std::function<void()> completion) override;
    void close() override;

    // Called once, after onClose, on the link's queue: the USB watcher learns the tunnel's end.
    std::function<void()> onFinished;

    class Channel;  // the descriptor's side, on the I/O thread

private:
    friend class Channel;

    void finish(std::optional<std::string> reason);

    int fd_;
    TransportKind kind_;
    QueuePtr queue_;
    std::shared_ptr<Channel> channel_;
    bool finished_ = false;
};

}  // namespace brivel
