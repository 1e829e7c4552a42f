#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/Queue.hpp"
#include "net/Relay.hpp"
#include "net/RelayPeerLink.hpp"
#include "net/RelaySocket.hpp"

namespace brivel {

// Keeps one relay socket open for one pairing, reconnecting after every loss with a growing
// wait, and turns each "peer-joined" into a fresh RelayPeerLink. At most one viewer link is live
// at a time. All work runs on the given queue.
class RelayHost final : public std::enable_shared_from_this<RelayHost> {
public:
    using SocketFactory = std::function<RelaySocketPtr(const RelayRequest&)>;

    static constexpr double kFirstBackoff = 1.0;
    static constexpr double kMaxBackoff = 30.0;

    // The request is built once, with the role "host", and serves every reconnection.
    static std::shared_ptr<RelayHost> make(std::string pairID, ByteView psk, QueuePtr queue);
    // With a given request, and optionally another kind of socket (WebSocketLink by default).
    static std::shared_ptr<RelayHost> make(std::string pairID, RelayRequest request, QueuePtr queue,
                                           SocketFactory makeSocket = {});

    const std::string& pairID() const { return pairID_; }
    const RelayRequest& request() const { return request_; }

    // Set before start(); called on the queue.
    std::function<void(std::shared_ptr<RelayPeerLink>)> onPeerLink;
    std::function<void(bool online)> onStateChange;

    void start();
    // Ends the peer link ("Relay stopped") and the socket; nothing reconnects afterwards.
    void stop();

private:
    friend class RelayPeerLink;

    RelayHost(std::string pairID, RelayRequest request, QueuePtr queue, SocketFactory makeSocket);

    void connect();
    void opened();
    void textReceived(const std::string& text);
    void dataReceived(ByteView bytes);
    void closed(const RelaySocket* socket);

    std::string pairID_;
    RelayRequest request_;
    QueuePtr queue_;
    SocketFactory makeSocket_;
    RelaySocketPtr socket_;
    std::shared_ptr<RelayPeerLink> peer_;
    double backoff_ = kFirstBackoff;
    bool stopped_ = false;
};

}  // namespace brivel
