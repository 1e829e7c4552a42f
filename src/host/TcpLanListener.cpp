#include "host/TcpLanListener.hpp"

#include <atomic>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>

#include "base/AsioQueue.hpp"
#include "base/Log.hpp"
#include "net/NWLinkAsio.hpp"

namespace brivel {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

// Errors of one incoming connection (it died before it was taken, or the network blinked);
// the listener itself is fine and goes on accepting.
bool isTransient(const boost::system::error_code& error) {
    using namespace asio::error;
    return error == connection_aborted || error == try_again || error == would_block || error == interrupted ||
           error == network_down || error == network_unreachable || error == host_unreachable ||
           error == boost::system::error_code(EPROTO, boost::system::system_category()) ||
           error == boost::system::error_code(ENOPROTOOPT, boost::system::system_category()) ||
           error == boost::system::error_code(EHOSTDOWN, boost::system::system_category()) ||
           error == boost::system::error_code(ENONET, boost::system::system_category()) ||
           error == boost::system::error_code(EOPNOTSUPP, boost::system::system_category());
}

// The process (or the system) is out of descriptors or buffers: nothing is wrong with the
// listener, and the connection stays in the backlog until accepting can resume.
bool isExhaustion(const boost::system::error_code& error) {
    using namespace asio::error;
    return error == no_descriptors || error == no_buffer_space || error == no_memory ||
           error == boost::system::error_code(ENFILE, boost::system::system_category());
}

class TcpLanListener final : public LanListener, public std::enable_shared_from_this<TcpLanListener> {
public:
    explicit TcpLanListener(AsioQueue& io) : acceptor_(io.context()) {}

    bool open() {
        boost::system::error_code error;
        acceptor_.open(tcp::v6(), error);
        if (!error) acceptor_.set_option(asio::ip::v6_only(false), error);  // IPv4 as mapped addresses
        if (!error) acceptor_.bind(tcp::endpoint(asio::ip::address_v6::any(), 0), error);
        if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
        if (!error) port_ = acceptor_.local_endpoint(error).port();
        return !error;
    }

    std::uint16_t port() const override { return port_; }

    void start(QueuePtr queue) override {
        queue_ = queue;
        asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
            if (self->canceled_) return;
            self->report([](TcpLanListener& listener) {
                if (listener.onReady) listener.onReady();
            });
            self->acceptNext();
        });
    }

    void cancel() override {
        canceled_ = true;
        asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
            boost::system::error_code ignored;
            self->acceptor_.close(ignored);
        });
    }

private:
    void acceptNext() {
        acceptor_.async_accept([self = shared_from_this()](const boost::system::error_code& error, tcp::socket socket) {
            if (self->canceled_ || error == asio::error::operation_aborted) return;
            if (isExhaustion(error)) return self->backOff(error);
            if (!error) {
                if (self->exhausted_) {
                    self->exhausted_ = false;
                    log::info("LAN connections accepted again");
                }
                ByteLinkPtr link = makeNWLink(std::move(socket), TransportKind::lan);
                self->report([link](TcpLanListener& listener) {
                    if (listener.onConnection) listener.onConnection(link);
                });
            } else if (!isTransient(error)) {
                return self->fail(error.message());
            }
            self->acceptNext();
        });
    }

    // Accepting again at once would fail again at once; the listener keeps its socket and port and
    // tries after a pause on the user's queue, telling the log once per shortage.
    void backOff(const boost::system::error_code& error) {
        if (!exhausted_) {
            exhausted_ = true;
            log::info("LAN connections not accepted: " + error.message() + "; trying again every " +
                      secondsText(kAcceptBackoffSeconds) + " s");
        }
        auto queue = queue_.lock();
        if (!queue) return;
        queue->after(kAcceptBackoffSeconds, [self = shared_from_this()] {
            if (self->canceled_) return;
            asio::post(self->acceptor_.get_executor(), [self] {
                if (!self->canceled_) self->acceptNext();
            });
        });
    }

    void fail(std::string message) {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        report([message = std::move(message)](TcpLanListener& listener) {
            if (listener.onFailed) listener.onFailed(message);
        });
    }

    // Every report goes through the user's queue and stops once the listener is canceled.
    void report(std::function<void(TcpLanListener&)> event) {
        auto queue = queue_.lock();
        if (!queue) return;
        queue->async([self = shared_from_this(), event = std::move(event)] {
            if (!self->canceled_) event(*self);
        });
    }

    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    bool exhausted_ = false;  // the last accept ran out of descriptors; the acceptor's thread only
    // Weak: the listener's own handlers run on this queue's thread, and the last reference to a
    // queue must never go from inside one of them.
    std::weak_ptr<Queue> queue_;
    std::atomic<bool> canceled_{false};
};

}  // namespace

LanListenerPtr makeTcpLanListener(const QueuePtr& netQueue) {
    auto* io = dynamic_cast<AsioQueue*>(netQueue.get());
    if (!io) return nullptr;
    auto listener = std::make_shared<TcpLanListener>(*io);
    if (!listener->open()) return nullptr;
    return listener;
}

}  // namespace brivel
