#pragma once

#include <memory>
#include <optional>
#include <string>

#include "net/ByteLink.hpp"

namespace brivel {

// The LAN link: one accepted TCP connection. Build it with makeNWLink (net/NWLinkAsio.hpp) from
// a socket of the AsioQueue it will be started on, so socket completions already run on the
// link's queue. A receive takes what has arrived, up to 1 MiB, and hands it on as it is; a
// waiting connection holds no receive buffer, and the next receive starts only once onData has
// returned.
class NWLink final : public ByteLink, public std::enable_shared_from_this<NWLink> {
public:
    // The TCP settings of the host's LAN listener, which its accepted connections share.
    struct TcpParameters {
        bool noDelay = true;
        int keepAliveIdleSeconds = 5;     // first probe after this much silence
        int keepAliveIntervalSeconds = 2; // then one probe every this many seconds
        int keepAliveProbes = 3;          // unanswered probes that end the connection
        int trafficClass = 0x88;          // DSCP AF41, the interactive-video class
    };
    static TcpParameters tcpParameters() { return {}; }

    static constexpr std::size_t kMaxReceive = 1 << 20;

    struct Connection;  // the socket side, defined with Asio in the .cpp
    NWLink(std::unique_ptr<Connection> connection, TransportKind kind);
    ~NWLink() override;

    TransportKind kind() const override { return kind_; }
    void start(QueuePtr queue) override;
    void send(Bytes bytes, std::function<void()> completion) override;
    void sendPieces(LinkPieces pieces, std::function<void()> completion) override;
    void close() override;
    // IPv4 peers of the dual-stack listener as plain IPv4 text.
    std::string peerAddress() const override { return peerAddress_; }

private:
    void becomeReady();
    void receive();
    void received(ByteView data, bool endOfStream, std::optional<std::string> error);
    void writeNext();
    void written(std::optional<std::string> error);
    void drainAfterEnd();
    void finish(std::optional<std::string> reason);
    void post(std::function<void()> task) const;

    std::unique_ptr<Connection> connection_;
    TransportKind kind_;
    std::string peerAddress_;
    // Not owned: the queue's io_context runs the socket and must outlive it anyway, and a link
    // kept alive by a pending timer must not in turn keep its queue alive.
    std::weak_ptr<Queue> queue_;
    bool started_ = false;
    bool ready_ = false;
    bool closeRequested_ = false;  // close() came before start()
    bool finished_ = false;        // the end has been reported (or is being reported)
};

}  // namespace brivel
