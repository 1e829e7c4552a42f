#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/Relay.hpp"
#include "net/RelaySocket.hpp"

namespace brivel {

// One WebSocket to the relay (wss; ws is accepted for loopback servers). Binary messages are the
// byte stream, text messages go to onText. Writes are cut into messages of at most 256 KiB,
// pings keep the socket alive, and every way the socket can end becomes one close report.
// All callbacks and send completions run on the queue given to start(); the socket itself runs
// on the network I/O thread, which stops reading while the queue holds more than
// ReceiveBacklog::kLimit bytes of messages the link has not delivered yet.
class WebSocketLink final : public RelaySocket, public std::enable_shared_from_this<WebSocketLink> {
public:
    using Headers = RelayRequest::Headers;

    struct Options {
        double openTimeout = 10.0;   // resolve, connect, TLS and upgrade together
        double pingInterval = 20.0;  // first ping this long after the open, then repeatedly
    };

    static constexpr std::size_t kMaxMessageSize = 8 * 1024 * 1024;
    static constexpr std::size_t kSliceSize = 256 * 1024;

    // The request's URL and headers open the socket; its own timeout gives way to openTimeout.
    explicit WebSocketLink(RelayRequest request);
    WebSocketLink(RelayRequest request, Options options);
    ~WebSocketLink() override;

    TransportKind kind() const override { return TransportKind::relay; }
    void start(QueuePtr queue) override;
    void send(Bytes bytes, std::function<void()> completion) override;
    void sendText(std::string text, std::function<void()> completion) override;
    void dropQueuedData() override;
    void close() override;

    class Connection;  // the socket's side, on the I/O thread

private:
    friend class Connection;

    void opened();
    void received(Bytes bytes, bool isText);
    void finish(std::optional<std::string> reason);
    void startPings();

    RelayRequest request_;
    Options options_;
    QueuePtr queue_;
    std::shared_ptr<Connection> connection_;
    std::optional<Cancelable> pingTimer_;
    bool finished_ = false;
};

}  // namespace brivel
