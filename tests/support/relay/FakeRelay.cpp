/*
 * Serves a relay over WebSocket, with or without TLS, on a thread of its own, for tests. Each
 * accepted socket becomes a Session that does the TLS handshake, reads the upgrade request, asks
 * Impl::admit whether to accept, then registers with joined and runs a read loop and a queued
 * write loop. Rooms pair one host with one viewer by weak references; Impl forwards binary
 * messages between them and announces arrivals and departures to the host. Room state and the
 * control flags are touched only on the I/O thread, which the public setters reach by posting;
 * counters and recorded host bytes sit under a mutex and condition variable for tests to wait on.
 */
#include "support/relay/FakeRelay.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/Crypto.hpp"

namespace brivel::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// One server frame (servers do not mask), for writes that bypass the WebSocket stream.
Bytes rawFrame(std::uint8_t opcode, ByteView payload) {
    // 0x80 sets the FIN bit, so each message is a single unfragmented frame; a 300-byte payload
    // gets the 126 marker and a 2-byte length.
    Bytes frame{std::uint8_t(0x80 | opcode)};
    if (payload.size() < 126) {
        frame.push_back(std::uint8_t(payload.size()));
    } else if (payload.size() <= 0xffff) {
        frame.push_back(126);
        frame.push_back(std::uint8_t(payload.size() >> 8));
        frame.push_back(std::uint8_t(payload.size()));
    } else {
        frame.push_back(127);
        // Payloads of 64 KiB or more take the 127 marker and an 8-byte big-endian length.
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(std::uint8_t(std::uint64_t(payload.size()) >> shift));
    }
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

bool tokenMatchesRoom(const std::string& token, const std::string& room) {
    // A token that is not hex, or whose bytes do not hash to the room name written in hex, is
    // refused.
    auto key = fromHex(token);
    return key && toHex(crypto::sha256(*key)) == room;
}

}  // namespace

// The relay's side of one client, whatever its stream.
struct Peer {
    // Sends only queue work for the I/O thread; role and room are filled from the request path
    // before the peer joins.
    virtual ~Peer() = default;
    virtual void sendText(std::string text) = 0;
    virtual void sendBinary(Bytes bytes) = 0;
    virtual void sendRaw(Bytes bytes) = 0;
    virtual void closeWith(std::uint16_t code) = 0;
    std::string role;
    std::string room;
};

struct FakeRelay::Impl {
    struct Room {
        // Weak references, so a room never keeps a finished session alive; lock() failing means
        // that side is empty.
        std::weak_ptr<Peer> host;
        std::weak_ptr<Peer> viewer;
    };

    // When a certificate is given every connection must speak TLS. The port is read back from the
    // bound socket, so options with port 0 end up on a free port that port() reports.
    explicit Impl(Options options) : options(std::move(options)), acceptor(io) {
        if (!this->options.certificatePem.empty()) {
            tls.emplace(asio::ssl::context::tls_server);
            tls->use_certificate_chain(asio::buffer(this->options.certificatePem));
            tls->use_private_key(asio::buffer(this->options.privateKeyPem), asio::ssl::context::pem);
        }
        const tcp::endpoint endpoint(asio::ip::make_address(this->options.address), this->options.port);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
        port = acceptor.local_endpoint().port();
        // The first accept is queued before io.run starts, so the loop has work and does not
        // return at once.
        accept();
        thread = std::thread([this] { io.run(); });
    }

    ~Impl() {
        // Stopping the loop before join leaves pending handlers unrun, so no session reaches this
        // Impl after it is gone.
        io.stop();
        thread.join();
    }

    void accept();
    void change(const std::function<void(Stats&)>& update) {
        {
            std::lock_guard lock(mutex);
            update(stats);
        }
        // Waiters are woken after the lock is released, so they can take it at once.
        changed.notify_all();
    }
    template <class Fn>
    void forEachHost(Fn fn) {
        for (auto& [name, room] : rooms)
            if (auto host = room.host.lock()) fn(*host);
    }

    // Called on the I/O thread by the sessions.
    std::optional<http::status> admit(const std::string& role, const std::string& room, const std::string& token) {
        // Checks run in this order: a refusing relay answers 503 before anything else is looked
        // at; a second host in a room gets 409, while a new viewer is admitted and replaces the
        // old one in joined.
        if (refuse) return http::status::service_unavailable;
        if ((role != "host" && role != "viewer") || room.empty()) return http::status::not_found;
        if (!tokenMatchesRoom(token, room)) return http::status::forbidden;
        if (role == "host" && !rooms[room].host.expired()) return http::status::conflict;
        return std::nullopt;
    }
    void joined(const std::shared_ptr<Peer>& peer) {
        auto& room = rooms[peer->room];
        if (peer->role == "host") {
            room.host = peer;
            change([](Stats& s) { ++s.hostsAccepted, ++s.hostsOnline; });
            // A host joining a room whose viewer is already there learns of it at once.
            if (!room.viewer.expired()) peer->sendText("peer-joined");
        } else {
            auto old = room.viewer.lock();
            room.viewer = peer;
            // room.viewer already points at the new peer, so when the old one's close reaches
            // left() it no longer matches and the host gets no "peer-left".
            if (old) old->closeWith(1000);  // replaced, no "peer-left"
            change([](Stats& s) { ++s.viewersAccepted; });
            if (auto host = room.host.lock()) host->sendText("peer-joined");
        }
    }
    void left(Peer* peer) {
        auto found = rooms.find(peer->room);
        if (found == rooms.end()) return;
        auto& room = found->second;
        // Only the peer still registered for its side counts; a replaced or kicked viewer leaving
        // changes nothing.
        if (peer->role == "host" && room.host.lock().get() == peer) {
            room.host.reset();
            change([](Stats& s) { --s.hostsOnline; });
        } else if (peer->role == "viewer" && room.viewer.lock().get() == peer) {
            room.viewer.reset();
            if (auto host = room.host.lock()) host->sendText("peer-left");
        }
    }
    void message(Peer* peer, bool text, Bytes bytes) {
        auto& room = rooms[peer->room];
        if (peer->role == "host") {
            if (text) {
                // The only text a host may send is "kick"; any other text is dropped.
                if (stringOf(bytes) != "kick") return;
                change([](Stats& s) { ++s.kicks; });
                auto viewer = room.viewer.lock();
                // The viewer is unregistered before its close is queued, so the host gets no
                // "peer-left" for its own kick.
                room.viewer.reset();
                if (viewer) viewer->closeWith(1000);
                return;
            }
            if (options.keepHostBytes) {
                {
                    std::lock_guard lock(mutex);
                    auto& record = hostBytes[peer->room];
                    record.insert(record.end(), bytes.begin(), bytes.end());
                    // Each message's size is kept besides the bytes, so a test can see where
                    // messages ended in the recorded stream.
                    hostMessageSizes[peer->room].push_back(bytes.size());
                }
                changed.notify_all();
            }
            if (auto viewer = room.viewer.lock()) viewer->sendBinary(std::move(bytes));
        } else if (!text) {
            if (auto host = room.host.lock()) host->sendBinary(std::move(bytes));
        }
    }

    Options options;
    std::optional<asio::ssl::context> tls;
    asio::io_context io;
    tcp::acceptor acceptor;
    std::uint16_t port = 0;
    std::thread thread;

    // I/O thread only.
    bool refuse = false;
    // While set, new connections are accepted and counted but never read from or answered; their
    // sockets stay open in silentSockets.
    bool silent = false;
    bool holdHostReads = false;
    std::vector<std::function<void()>> heldReads;  // hosts' reads waiting for the hold to end
    std::map<std::string, Room> rooms;
    std::vector<std::shared_ptr<tcp::socket>> silentSockets;

    // Guards stats, hostBytes and hostMessageSizes, which the test thread reads while the I/O
    // thread writes them.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Stats stats;
    std::map<std::string, Bytes> hostBytes;
    std::map<std::string, std::vector<std::size_t>> hostMessageSizes;
};

namespace {

// One Session type per stream kind: a plain TCP stream, or TLS over it, under the WebSocket layer.
template <bool Tls>
class Session final : public Peer, public std::enable_shared_from_this<Session<Tls>> {
    using Next = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

public:
    Session(FakeRelay::Impl& relay, tcp::socket socket) : relay_(relay), ws_(makeStream(relay, std::move(socket))) {}

    // Every handler holds a shared_ptr to the session; when a step fails and queues nothing more,
    // the session is destroyed.
    void run() {
        if constexpr (Tls) {
            ws_.next_layer().async_handshake(asio::ssl::stream_base::server,
                                             [self = this->shared_from_this()](const boost::system::error_code& error) {
                                                 if (!error) self->readRequest();
                                             });
        } else {
            readRequest();
        }
    }

    void sendText(std::string text) override { push({Kind::text, bytesOf(text), 0}); }
    void sendBinary(Bytes bytes) override { push({Kind::binary, std::move(bytes), 0}); }
    void sendRaw(Bytes bytes) override { push({Kind::raw, std::move(bytes), 0}); }
    void closeWith(std::uint16_t code) override { push({Kind::close, {}, code}); }

private:
    enum class Kind { text, binary, raw, close };
    struct Entry {
        Kind kind;
        Bytes bytes;
        std::uint16_t code;
    };

    static websocket::stream<Next> makeStream(FakeRelay::Impl& relay, tcp::socket socket) {
        if constexpr (Tls) {
            return websocket::stream<Next>(std::move(socket), *relay.tls);
        } else {
            return websocket::stream<Next>(std::move(socket));
        }
    }

    void readRequest() {
        http::async_read(ws_.next_layer(), buffer_, request_,
                         [self = this->shared_from_this()](const boost::system::error_code& error, std::size_t) {
                             if (!error) self->admit();
                         });
    }

    void admit() {
        const std::string target(request_.target());
        // A target of "/host/ab12?x=1" gives role "host" and room "ab12"; without a second slash
        // both stay empty and admit answers 404.
        const auto second = target.find('/', 1);
        if (target.size() > 1 && second != std::string::npos) {
            role = target.substr(1, second - 1);
            room = target.substr(second + 1);
            room = room.substr(0, room.find('?'));
        }
        const std::string token(request_["X-Brivel-Token"]);
        // A request that is no WebSocket upgrade gets 400 without being checked further.
        auto refusal = websocket::is_upgrade(request_) ? relay_.admit(role, room, token) : http::status::bad_request;
        if (refusal) return refuse(*refusal);
        ws_.read_message_max(64 * 1024 * 1024);
        // With auto-fragmentation off each message goes out as one frame of its full size.
        ws_.auto_fragment(false);
        ws_.control_callback([&relay = relay_](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::ping) relay.change([](FakeRelay::Stats& s) { ++s.pings; });
        });
        ws_.async_accept(request_, [self = this->shared_from_this()](const boost::system::error_code& error) {
            if (error) return;
            // open_ is set before joined so that a "peer-joined" queued during joined is written
            // at once; writeNext then sends anything queued earlier.
            self->open_ = true;
            self->relay_.joined(self);
            self->readNext();
            self->writeNext();
        });
    }

    void refuse(http::status status) {
        relay_.change([](FakeRelay::Stats& s) { ++s.refused; });
        // The response is shared with the write handler so it lives until the write ends; the
        // socket is shut down whatever the write's result.
        auto response = std::make_shared<http::response<http::string_body>>(status, request_.version());
        response->body() = "refused";
        response->keep_alive(false);
        response->prepare_payload();
        http::async_write(ws_.next_layer(), *response,
                          [self = this->shared_from_this(), response](const boost::system::error_code&, std::size_t) {
                              boost::system::error_code ignored;
                              beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
                          });
    }

    void readNext() {
        // While host reads are held, the continuation waits in heldReads and nothing more is read
        // from a host until setHoldHostReads(false) resumes it.
        if (role == "host" && relay_.holdHostReads) {
            relay_.heldReads.push_back([self = this->shared_from_this()] { self->readNext(); });
            return;
        }
        ws_.async_read(buffer_, [self = this->shared_from_this()](const boost::system::error_code& error, std::size_t) {
            if (error) {
                // closed_ stops writeNext from starting any further queued write.
                self->closed_ = true;
                return self->relay_.left(self.get());
            }
            const auto data = self->buffer_.cdata();
            const auto* begin = static_cast<const std::uint8_t*>(data.data());
            Bytes bytes(begin, begin + data.size());
            // The whole buffer is consumed, so each message starts from an empty buffer.
            self->buffer_.consume(self->buffer_.size());
            self->relay_.message(self.get(), self->ws_.got_text(), std::move(bytes));
            self->readNext();
        });
    }

    void push(Entry entry) {
        pending_.push_back(std::move(entry));
        writeNext();
    }

    void writeNext() {
        // At most one write is in flight; entries go out in the order pushed, and none before the
        // upgrade is accepted or after a close.
        if (!open_ || closed_ || writing_ || pending_.empty()) return;
        writing_ = true;
        // The entry stays at the front of the deque until its write completes, and pushing at the
        // back leaves it in place, so its bytes outlive the write.
        auto& entry = pending_.front();
        auto done = [self = this->shared_from_this()](const boost::system::error_code&, std::size_t = 0) {
            self->writing_ = false;
            self->pending_.pop_front();
            self->writeNext();
        };
        switch (entry.kind) {
            case Kind::text:
            case Kind::binary:
                ws_.binary(entry.kind == Kind::binary);
                ws_.async_write(asio::buffer(entry.bytes), done);
                break;
            case Kind::raw:
                // Raw bytes skip WebSocket framing and go straight to the TCP or TLS layer, so
                // rawFrame output reaches the client unchanged.
                asio::async_write(ws_.next_layer(), asio::buffer(entry.bytes), done);
                break;
            case Kind::close:
                // The session is unregistered when its close is started, not when the closing
                // handshake ends; closed_ keeps later entries from being written.
                closed_ = true;
                ws_.async_close(websocket::close_reason(entry.code), [done](const boost::system::error_code& error) { done(error); });
                relay_.left(this);
                break;
        }
    }

    FakeRelay::Impl& relay_;
    websocket::stream<Next> ws_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    std::deque<Entry> pending_;
    bool open_ = false;
    bool writing_ = false;
    bool closed_ = false;
};

}  // namespace

void FakeRelay::Impl::accept() {
    acceptor.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
        if (error) return;
        // Every connection counts, whether it is left unanswered or becomes a session.
        change([](Stats& s) { ++s.connections; });
        if (silent) {
            silentSockets.push_back(std::make_shared<tcp::socket>(std::move(socket)));
        } else if (tls) {
            std::make_shared<Session<true>>(*this, std::move(socket))->run();
        } else {
            std::make_shared<Session<false>>(*this, std::move(socket))->run();
        }
        // Accepting again whatever this connection became keeps the listener open for the next
        // client.
        accept();
    });
}

FakeRelay::FakeRelay() : FakeRelay(Options{}) {}
FakeRelay::FakeRelay(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}
FakeRelay::~FakeRelay() = default;

std::uint16_t FakeRelay::port() const { return impl_->port; }

std::string FakeRelay::baseURL(const std::string& host) const {
    // Only the scheme, host and port: callers append the role and room path themselves.
    return std::string(impl_->tls ? "wss://" : "ws://") + host + ":" + std::to_string(impl_->port);
}

void FakeRelay::setRefuseUpgrades(bool refuse) {
    // Posted to the I/O thread, so the change lands after handlers already queued and only affects
    // upgrade requests read later.
    asio::post(impl_->io, [impl = impl_.get(), refuse] { impl->refuse = refuse; });
}

void FakeRelay::setStopAnswering(bool silent) {
    asio::post(impl_->io, [impl = impl_.get(), silent] { impl->silent = silent; });
}

void FakeRelay::setHoldHostReads(bool hold) {
    asio::post(impl_->io, [impl = impl_.get(), hold] {
        impl->holdHostReads = hold;
        if (hold) return;
        // The list is emptied before the parked reads resume; with the hold off, none of them
        // parks again.
        for (auto& resume : std::exchange(impl->heldReads, {})) resume();
    });
}

void FakeRelay::closeHosts(std::uint16_t code) {
    // Each host's close goes through its write queue, after what was queued before it.
    asio::post(impl_->io, [impl = impl_.get(), code] { impl->forEachHost([code](Peer& host) { host.closeWith(code); }); });
}

void FakeRelay::sendToHosts(const std::string& text) {
    asio::post(impl_->io, [impl = impl_.get(), text] { impl->forEachHost([&](Peer& host) { host.sendText(text); }); });
}

void FakeRelay::sendBinaryToHosts(Bytes bytes) {
    asio::post(impl_->io, [impl = impl_.get(), bytes = std::move(bytes)] {
        impl->forEachHost([&](Peer& host) { host.sendBinary(bytes); });
    });
}

void FakeRelay::joinWithData(const std::string& room, Bytes bytes) {
    asio::post(impl_->io, [impl = impl_.get(), room, bytes = std::move(bytes)] {
        // rooms[room] makes an empty entry for an unknown room. Both frames go out in one raw
        // write, so the host gets the announcement and the data together; no viewer is registered
        // and no stats change.
        if (auto host = impl->rooms[room].host.lock()) {
            Bytes both = rawFrame(0x1, bytesOf("peer-joined"));
            const Bytes data = rawFrame(0x2, bytes);
            both.insert(both.end(), data.begin(), data.end());
            host->sendRaw(std::move(both));
        }
    });
}

FakeRelay::Stats FakeRelay::stats() const {
    std::lock_guard lock(impl_->mutex);
    // A copy taken under the lock, so the I/O thread may keep changing the counters.
    return impl_->stats;
}

Bytes FakeRelay::receivedFromHost(const std::string& room) const {
    std::lock_guard lock(impl_->mutex);
    auto found = impl_->hostBytes.find(room);
    // A room with no recorded host bytes, or keepHostBytes off, gives an empty result.
    return found == impl_->hostBytes.end() ? Bytes{} : found->second;
}

std::vector<std::size_t> FakeRelay::hostMessageSizes(const std::string& room) const {
    std::lock_guard lock(impl_->mutex);
    auto found = impl_->hostMessageSizes.find(room);
    return found == impl_->hostMessageSizes.end() ? std::vector<std::size_t>{} : found->second;
}

bool FakeRelay::waitUntil(const std::function<bool(const Stats&)>& condition, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // The condition is checked under the lock each time change() wakes the waiter, and again at
    // the deadline.
    return impl_->changed.wait_for(lock, timeout, [&] { return condition(impl_->stats); });
}

bool FakeRelay::waitForHostBytes(const std::string& room, std::size_t count, std::chrono::milliseconds timeout) const {
    return waitForHostBytes(room, [count](const Bytes& bytes) { return bytes.size() >= count; }, timeout);
}

bool FakeRelay::waitForHostBytes(const std::string& room, const std::function<bool(const Bytes&)>& condition,
                                 std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // An unknown room is checked as empty bytes, and the wait is woken each time a host message is
    // recorded.
    return impl_->changed.wait_for(lock, timeout, [&] { return condition(impl_->hostBytes[room]); });
}

}  // namespace brivel::test
