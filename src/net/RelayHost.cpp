#include "net/RelayHost.hpp"

#include <algorithm>

#include "net/WebSocketLink.hpp"

namespace brivel {

std::shared_ptr<RelayHost> RelayHost::make(std::string pairID, ByteView psk, QueuePtr queue) {
    return make(std::move(pairID), relayRequest("host", psk), std::move(queue));
}

std::shared_ptr<RelayHost> RelayHost::make(std::string pairID, RelayRequest request, QueuePtr queue,
                                           SocketFactory makeSocket) {
    if (!makeSocket) {
        makeSocket = [](const RelayRequest& request) -> RelaySocketPtr { return std::make_shared<WebSocketLink>(request); };
    }
    return std::shared_ptr<RelayHost>(new RelayHost(std::move(pairID), std::move(request), std::move(queue), std::move(makeSocket)));
}

RelayHost::RelayHost(std::string pairID, RelayRequest request, QueuePtr queue, SocketFactory makeSocket)
    : pairID_(std::move(pairID)), request_(std::move(request)), queue_(std::move(queue)), makeSocket_(std::move(makeSocket)) {}

void RelayHost::start() {
    queue_->async([self = shared_from_this()] { self->connect(); });
}

void RelayHost::stop() {
    queue_->async([self = shared_from_this()] {
        self->stopped_ = true;
        if (self->peer_) self->peer_->terminate("Relay stopped");
        // Closing reports the socket's end at once, which clears it without reconnecting.
        if (auto socket = self->socket_) socket->close();
    });
}

void RelayHost::connect() {
    if (stopped_) return;
    auto socket = makeSocket_(request_);
    socket_ = socket;
    std::weak_ptr<RelayHost> weak = weak_from_this();
    const RelaySocket* identity = socket.get();
    socket->onReady = [weak] {
        if (auto self = weak.lock()) self->opened();
    };
    socket->onText = [weak](std::string text) {
        if (auto self = weak.lock()) self->textReceived(text);
    };
    socket->onData = [weak](ByteView bytes) {
        if (auto self = weak.lock()) self->dataReceived(bytes);
    };
    socket->onClose = [weak, identity](std::optional<std::string>) {
        if (auto self = weak.lock()) self->closed(identity);
    };
    socket->start(queue_);
}

void RelayHost::opened() {
    backoff_ = kFirstBackoff;
    if (onStateChange) onStateChange(true);
}

void RelayHost::textReceived(const std::string& text) {
    if (text == "peer-joined") {
        // From now on the relay forwards to the new viewer: records the old viewer's channel
        // still has queued would reach it ahead of its own channel's hello.
        if (socket_) socket_->dropQueuedData();
        if (peer_) peer_->terminate("Replaced");
        peer_ = std::make_shared<RelayPeerLink>(weak_from_this());
        if (onPeerLink) onPeerLink(peer_);
    } else if (text == "peer-left") {
        if (socket_) socket_->dropQueuedData();  // meant for nobody now, and not for whoever joins next
        if (peer_) peer_->terminate("iPhone left");
        peer_.reset();
    }
}

void RelayHost::dataReceived(ByteView bytes) {
    // Before any viewer joined there is no one to give the bytes to.
    if (peer_) peer_->deliver(bytes);
}

void RelayHost::closed(const RelaySocket* socket) {
    if (socket != socket_.get()) return;
    if (onStateChange) onStateChange(false);
    if (peer_) peer_->terminate("Relay dropped");
    peer_.reset();
    socket_.reset();
    if (stopped_) return;
    const double delay = backoff_;
    backoff_ = std::min(backoff_ * 2, kMaxBackoff);
    queue_->after(delay, [self = shared_from_this()] { self->connect(); });
}

}  // namespace brivel
