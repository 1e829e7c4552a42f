/*
 * Implements WebSocketLink, a ws or wss byte link over Boost.Beast. start() parses the URL and
 * creates a SocketConnection, which performs each socket step on the shared network I/O context.
 * The steps are resolve, TCP connect, a TLS handshake with host or IP verification for wss, then
 * the WebSocket upgrade, all bounded by one open timer. send and sendText turn data into
 * WriteEntry items in a deque that is written one entry at a time. The opened event, received
 * messages and the end reason are posted to the link's queue, where opened, received and finish
 * run; a ReceiveBacklog decides when reading may continue. finish() ends the link, stops its pings
 * and calls onClose.
 */
#include "net/WebSocketLink.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <type_traits>

#include "base/Log.hpp"
#include "net/NetIo.hpp"
#include "net/ReceiveBacklog.hpp"

namespace brivel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// This is the end reason when the open timer fires before the upgrade completes.
constexpr const char* kTimedOut = "The request timed out.";
// This is the end reason for a URL that parseTarget refuses.
constexpr const char* kUnsupportedURL = "unsupported URL";
// A read buffer that grew past this for one large message is let go once the message is out.
constexpr std::size_t kKeptReadCapacity = 512 * 1024;

struct Target {
    bool tls = false;
    std::string host;
    std::string port;
    std::string path;
};

// The client context of every relay socket. Loading the system's CA store costs tens of
// milliseconds of CPU, more than the connection attempt it would be repeated for (a host whose
// relay is unreachable retries every 30 seconds per viewer). Made again only when the variables
// that point OpenSSL at another store change, or the file they name does; sockets keep the
// context they were made with.
std::shared_ptr<asio::ssl::context> clientTlsContext() {
    // The cached context and the key it was built for are shared by every thread and guarded by
    // mutex.
    static std::mutex mutex;
    static std::shared_ptr<asio::ssl::context> context;
    static std::string madeFor;
    auto variable = [](const char* name) {
        const char* value = std::getenv(name);
        // An unset variable stands as "\n", so it differs from one that is set to the empty
        // string.
        return value ? std::string(value) : std::string("\n");
    };
    // NUL separators keep different splits of the same text from producing the same key.
    std::string store = variable("SSL_CERT_FILE") + '\0' + variable("SSL_CERT_DIR");
    if (const char* file = std::getenv("SSL_CERT_FILE")) {
        std::error_code ignored;
        // The modification time and size notice a store file replaced in place. The error_code
        // overloads give a value for a missing file instead of throwing.
        const auto written = std::filesystem::last_write_time(file, ignored);
        store += '\0' + std::to_string(written.time_since_epoch().count()) + '\0' +
                 std::to_string(std::filesystem::file_size(file, ignored));
    }
    // The key is built outside the lock; only the compare-and-replace is serialised.
    std::lock_guard lock(mutex);
    if (!context || store != madeFor) {
        auto fresh = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        // OpenSSL's default verify paths follow SSL_CERT_FILE and SSL_CERT_DIR, which is why those
        // variables are part of the key.
        fresh->set_default_verify_paths();
        fresh->set_verify_mode(asio::ssl::verify_peer);
        // TLS 1.2 is the lowest protocol version accepted.
        SSL_CTX_set_min_proto_version(fresh->native_handle(), TLS1_2_VERSION);
        context = std::move(fresh);
        madeFor = store;
    }
    // Sockets hold their own shared_ptr, so a replaced context stays alive until they end.
    return context;
}

// The relay endpoints whose TLS handshake last failed, with the reason written to the log.
void noteTlsRefusal(const std::string& endpoint, const std::optional<std::string>& reason) {
    static std::mutex mutex;
    static std::map<std::string, std::string> refused;
    std::string line;
    {
        std::lock_guard lock(mutex);
        auto found = refused.find(endpoint);
        if (reason) {
            // A repeat of the same reason for the same endpoint logs nothing, so a relay that
            // keeps refusing is logged once per distinct reason.
            if (found != refused.end() && found->second == *reason) return;
            refused[endpoint] = *reason;
            line = "Relay TLS handshake with " + endpoint + " failed: " + *reason;
        } else {
            // A success is logged only when a refusal was recorded for that endpoint.
            if (found == refused.end()) return;
            refused.erase(found);
            line = "Relay TLS handshake with " + endpoint + " succeeds again";
        }
    }
    // The line is logged after the lock is released.
    log::info(line);
}

std::optional<Target> parseTarget(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !parsed->has_authority()) return std::nullopt;
    Target target;
    const std::string scheme(parsed->scheme());
    if (scheme == "wss") {
        target.tls = true;
        target.port = "443";
    } else if (scheme == "ws") {
        target.port = "80";
    } else {
        return std::nullopt;
    }
    // For an IPv6 literal this is the bare address without brackets, which the resolver and IP
    // verification need; upgrade() adds the brackets back for the Host header.
    target.host = std::string(parsed->host_address());
    if (target.host.empty()) return std::nullopt;
    if (parsed->has_port()) target.port = std::string(parsed->port());
    target.path = std::string(parsed->encoded_target());
    if (target.path.empty()) target.path = "/";
    return target;
}

// One entry of the socket's write pipeline. Binary slices share the caller's buffer.
struct WriteEntry {
    enum class Kind { binary, text, ping, close };
    Kind kind = Kind::binary;
    // offset and length select the part of data this entry sends; a text entry covers its whole
    // buffer.
    std::shared_ptr<const Bytes> data;
    std::size_t offset = 0;
    std::size_t length = 0;
    std::uint16_t closeCode = 0;
    // The completion is posted to the link's queue once the entry is written, dropped or flushed.
    std::function<void()> completion;
    bool dropped = false;  // given up before it began: completes in its turn, sends nothing
};

}  // namespace

// The socket's side of a link. Everything below runs on the I/O thread, except enqueue() and
// abort(), which only post to it. Events go back to the link's queue; completions go there too,
// even when the link itself is gone, so that each runs exactly once.
class WebSocketLink::Connection {
public:
    Connection(std::weak_ptr<WebSocketLink> link, QueuePtr queue) : link_(std::move(link)), queue_(std::move(queue)) {}
    virtual ~Connection() = default;

    virtual void open() = 0;
    virtual void enqueue(WriteEntry entry) = 0;
    // Ends the socket: writes not yet begun are dropped (their completions still run), an open
    // socket gets a close frame with `code`, a connecting one is torn down. The first call wins.
    virtual void abort(std::uint16_t code) = 0;
    // Binary writes not yet begun are given up; see RelaySocket::dropQueuedData.
    virtual void dropQueuedData() = 0;

protected:
    void deliverOpened() {
        // The link is held weakly, so a link destroyed before the event runs simply misses it.
        queue_->async([link = link_] {
            if (auto strong = link.lock()) strong->opened();
        });
    }
    // Counted in `backlog` until the link has taken the message.
    void deliverMessage(Bytes bytes, bool isText, const std::shared_ptr<ReceiveBacklog>& backlog) {
        const std::size_t size = bytes.size();
        // The count is taken before the post, so the backlog includes bytes still waiting in the
        // queue.
        backlog->handedOver(size);
        queue_->async([link = link_, bytes = std::move(bytes), isText, backlog, size]() mutable {
            if (auto strong = link.lock()) strong->received(std::move(bytes), isText);
            // This runs even when the link is gone, so every handed-over message is released from
            // the backlog.
            backlog->processed(size);
        });
    }
    void deliverEnd(std::string reason) {
        queue_->async([link = link_, reason = std::move(reason)] {
            if (auto strong = link.lock()) strong->finish(reason);
        });
    }
    void complete(std::function<void()>& completion) {
        // Moving the completion out and clearing it makes a second call on the same entry a no-op,
        // so each completion runs once.
        if (completion) queue_->async(std::move(completion));
        completion = nullptr;
    }

private:
    std::weak_ptr<WebSocketLink> link_;
    QueuePtr queue_;
};

namespace {

// Tls selects the stream type at compile time, so the TLS steps exist only in the wss
// instantiation.
template <bool Tls>
class SocketConnection final : public WebSocketLink::Connection,
                               public std::enable_shared_from_this<SocketConnection<Tls>> {
    using Stream = std::conditional_t<Tls, websocket::stream<beast::ssl_stream<beast::tcp_stream>>,
                                      websocket::stream<beast::tcp_stream>>;

public:
    SocketConnection(std::weak_ptr<WebSocketLink> link, QueuePtr queue, Target target, WebSocketLink::Headers headers,
                     WebSocketLink::Options options)
        : Connection(std::move(link), std::move(queue)),
          io_(netIoQueue().context()),
          openTimer_(io_),
          target_(std::move(target)),
          headers_(std::move(headers)),
          options_(options) {
        // Creating the stream and timer binds them to the shared I/O context without doing any
        // I/O.
        if constexpr (Tls) {
            // The system's CA store (ca-certificates); an untrusted chain fails the handshake.
            tlsContext_ = clientTlsContext();
            // The stream uses the context by reference. tlsContext_ is declared before ws_, so it
            // is destroyed after the stream.
            ws_ = std::make_unique<Stream>(io_, *tlsContext_);
        } else {
            ws_ = std::make_unique<Stream>(io_);
        }
    }

    void open() override {
        std::weak_ptr<SocketConnection> weak = this->weak_from_this();
        // The backlog's resume callback posts readNext back onto the I/O thread. It holds the
        // connection weakly, so an ended connection is not kept alive through it.
        backlog_ = std::make_shared<ReceiveBacklog>([weak, &io = io_] {
            asio::post(io, [weak] {
                auto self = weak.lock();
                if (self && !self->dead_) self->readNext();
            });
        });
        // Resolution starts on the I/O thread; the caller's thread never touches the socket.
        asio::post(io_, [self = this->shared_from_this()] { self->resolve(); });
    }

    void enqueue(WriteEntry entry) override {
        asio::post(io_, [self = this->shared_from_this(), entry = std::move(entry)]() mutable {
            // A write that arrives after an abort or failure completes at once and sends nothing.
            if (self->aborted_ || self->dead_) return self->complete(entry.completion);
            self->pending_.push_back(std::move(entry));
            self->writeNext();
        });
    }

    void abort(std::uint16_t code) override {
        asio::post(io_, [self = this->shared_from_this(), code] { self->abortNow(code); });
    }

    void dropQueuedData() override {
        asio::post(io_, [self = this->shared_from_this()] {
            // The write under way finishes: half a message would end the relay's socket.
            for (std::size_t i = self->writing_ ? 1 : 0; i < self->pending_.size(); ++i) {
                auto& entry = self->pending_[i];
                if (entry.kind != WriteEntry::Kind::binary) continue;
                entry.dropped = true;
                entry.data.reset();
            }
            // Dropped entries at the front complete now. Those behind a live entry complete when
            // they reach the front, which keeps completions in order.
            self->retireDropped();
        });
    }

private:
    void resolve() {
        // An abort posted before this runs means nothing is ever opened.
        if (aborted_) return;
        // One timer covers resolve, connect, TLS and the upgrade together. With openTimeout 10,
        // the whole open fails 10 s after resolve starts.
        openTimer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(options_.openTimeout)));
        openTimer_.async_wait([self = this->shared_from_this()](const boost::system::error_code& error) {
            // The expiry is a no-op when the timer was cancelled (error), the socket opened, or an
            // earlier failure already ended the socket.
            if (error || self->open_ || self->dead_) return;
            self->fail(kTimedOut);
            // fail() reports the end, and tearDown makes any step still under way finish with an
            // error.
            self->tearDown();
        });
        // Made here, on the I/O thread, like every other use of the context's services.
        resolver_.emplace(io_);
        resolver_->async_resolve(target_.host, target_.port,
                                [self = this->shared_from_this()](const boost::system::error_code& error,
                                                                  tcp::resolver::results_type results) {
                                    // A resolution error ends the link with the resolver's
                                    // message.
                                    if (error) return self->fail(error.message());
                                    self->connect(results);
                                });
    }

    void connect(const tcp::resolver::results_type& results) {
        // async_connect tries each resolved endpoint in turn.
        beast::get_lowest_layer(*ws_).async_connect(
            results, [self = this->shared_from_this()](const boost::system::error_code& error, const tcp::endpoint&) {
                if (error) return self->fail(error.message());
                if constexpr (Tls) {
                    self->secure();
                } else {
                    self->upgrade();
                }
            });
    }

    void secure() {
        SSL* ssl = ws_->next_layer().native_handle();
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        boost::system::error_code notAddress;
        asio::ip::make_address(target_.host, notAddress);
        // A host name gets SNI and hostname verification. An IP literal is matched against the
        // certificate's IP addresses instead.
        if (notAddress) {
            SSL_set_tlsext_host_name(ssl, target_.host.c_str());
            // A wildcard must cover a whole label: "*.host" can match, "a*.host" cannot.
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            X509_VERIFY_PARAM_set1_host(param, target_.host.c_str(), 0);
        } else {
            X509_VERIFY_PARAM_set1_ip_asc(param, target_.host.c_str());
        }
        ws_->next_layer().async_handshake(asio::ssl::stream_base::client,
                                          [self = this->shared_from_this()](const boost::system::error_code& error) {
                                              // Called before the error check, so a success also
                                              // clears an earlier refusal record.
                                              self->noteHandshake(error);
                                              if (error) return self->fail(error.message());
                                              self->upgrade();
                                          });
    }

    // A refused handshake is logged with its reason once, not on every reconnect, and so is the
    // first handshake that succeeds after it. Failures below TLS (a reset, a time-out) are not TLS's.
    void noteHandshake(const boost::system::error_code& error) {
        const std::string endpoint = target_.host + ":" + target_.port;
        if (!error) return noteTlsRefusal(endpoint, std::nullopt);
        const long verified = SSL_get_verify_result(ws_->next_layer().native_handle());
        // A certificate verification failure logs the verifier's text. Any other SSL-category
        // error logs its message, and errors from lower layers log nothing here.
        if (verified != X509_V_OK)
            noteTlsRefusal(endpoint, X509_verify_cert_error_string(verified));
        else if (error.category() == asio::error::get_ssl_category())
            noteTlsRefusal(endpoint, error.message());
    }

    void upgrade() {
        // Beast's handshake limit matches openTimeout. Its idle timeout and automatic pings are
        // off, because the link sends its own pings from startPings.
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(options_.openTimeout));
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_->set_option(timeouts);
        ws_->set_option(websocket::stream_base::decorator([headers = headers_](websocket::request_type& request) {
            for (const auto& [name, value] : headers) request.set(name, value);
        }));
        // A message above kMaxMessageSize fails the read, which ends the link.
        ws_->read_message_max(WebSocketLink::kMaxMessageSize);
        // With auto_fragment off, each slice goes out as a single frame.
        ws_->auto_fragment(false);
        const bool defaultPort = target_.port == (Tls ? "443" : "80");
        // An IPv6 literal is bracketed and a non-default port appended. Host "::1" on port 8443
        // gives "[::1]:8443"; "relay" on 443 over wss gives "relay".
        std::string hostHeader = target_.host.find(':') != std::string::npos ? "[" + target_.host + "]" : target_.host;
        if (!defaultPort) hostHeader += ":" + target_.port;
        ws_->async_handshake(hostHeader, target_.path,
                             [self = this->shared_from_this()](const boost::system::error_code& error) {
                                 if (error) return self->fail(error.message());
                                 // An abort or failure during the upgrade leaves the socket
                                 // unopened and unannounced; abortNow or fail has already dealt
                                 // with it.
                                 if (self->aborted_ || self->dead_) return;
                                 self->open_ = true;
                                 self->openTimer_.cancel();
                                 // The opened event is posted before the first read starts, ahead
                                 // of any received message.
                                 self->deliverOpened();
                                 self->readNext();
                                 // Writes queued while the socket was connecting start now.
                                 self->writeNext();
                             });
    }

    void readNext() {
        ws_->async_read(readBuffer_, [self = this->shared_from_this()](const boost::system::error_code& error,
                                                                       std::size_t) { self->onRead(error); });
    }

    void onRead(const boost::system::error_code& error) {
        // The peer's close frame ends the link, with its code in the reason when it has one: 4001
        // gives "Relay closed (4001)".
        if (error == websocket::error::closed) {
            const auto code = ws_->reason().code;
            // A close frame without a code is an ordinary end of the socket.
            if (code == websocket::close_code::none) return fail("Relay closed");
            return fail("Relay closed (" + std::to_string(code) + ")");
        }
        if (error) return fail(error.message());
        const auto data = readBuffer_.cdata();
        const auto* begin = static_cast<const std::uint8_t*>(data.data());
        Bytes bytes(begin, begin + data.size());
        // The bytes have been copied out, so the buffer is emptied for the next message.
        readBuffer_.consume(readBuffer_.size());
        if (readBuffer_.capacity() > kKeptReadCapacity) readBuffer_.shrink_to_fit();
        deliverMessage(std::move(bytes), ws_->got_text(), backlog_);
        // When the backlog says no, reading stops until its callback posts readNext.
        if (backlog_->mayReadOn()) readNext();
    }

    // Completes the dropped entries at the head of the line; completions keep their order.
    void retireDropped() {
        // Nothing is retired while a write is under way, because the front entry is then the one
        // in flight.
        while (!writing_ && !pending_.empty() && pending_.front().dropped) {
            complete(pending_.front().completion);
            pending_.pop_front();
        }
    }

    void writeNext() {
        retireDropped();
        // Only one write runs at a time, since a Beast stream allows one outstanding write.
        if (writing_ || !open_ || dead_ || pending_.empty()) return;
        writing_ = true;
        auto& entry = pending_.front();
        auto self = this->shared_from_this();
        switch (entry.kind) {
            case WriteEntry::Kind::binary:
            case WriteEntry::Kind::text:
                // Text entries and binary slices share this path; the frame type is set per entry.
                ws_->binary(entry.kind == WriteEntry::Kind::binary);
                // The entry stays at the front of pending_ until written() pops it, which keeps
                // the shared buffer alive for the write.
                ws_->async_write(asio::buffer(entry.data->data() + entry.offset, entry.length),
                                 [self](const boost::system::error_code&, std::size_t) { self->written(); });
                break;
            case WriteEntry::Kind::ping:
                ws_->async_ping({}, [self](const boost::system::error_code& error) {
                    // A failed ping ends the link unless an abort is already under way.
                    if (error && !self->aborted_) self->fail(error.message());
                    self->written();
                });
                break;
            case WriteEntry::Kind::close:
                // After the close handshake the socket is torn down, whatever the outcome.
                ws_->async_close(websocket::close_reason(entry.closeCode),
                                 [self](const boost::system::error_code&) {
                                     self->written();
                                     self->tearDown();
                                 });
                break;
        }
    }

    // Write errors are not reported here: a broken socket ends through the read side.
    void written() {
        writing_ = false;
        if (pending_.empty()) return;
        auto entry = std::move(pending_.front());
        pending_.pop_front();
        complete(entry.completion);
        // If the socket failed during this write, fail() left the rest to this handler. The queued
        // entries are completed and the socket closed now.
        if (dead_) {
            flushPending();
            return tearDown();
        }
        writeNext();
    }

    void abortNow(std::uint16_t code) {
        if (aborted_) return;
        aborted_ = true;
        // Everything not yet begun is given up first, so the close frame is the next frame after
        // any write in flight.
        flushPending();
        if (open_ && !dead_) {
            WriteEntry closing;
            closing.kind = WriteEntry::Kind::close;
            closing.closeCode = code;
            pending_.push_back(std::move(closing));
            writeNext();
        } else {
            // A socket that is not open, or has already failed, has no peer to tell, so it is just
            // closed.
            tearDown();
        }
    }

    void fail(std::string reason) {
        if (dead_) return;
        dead_ = true;
        openTimer_.cancel();
        flushPending();
        // An aborted link has ended itself, so no end reason is posted back.
        if (!aborted_) deliverEnd(std::move(reason));
        // With a write in flight, teardown waits for its handler, so that write's completion still
        // runs there.
        if (!writing_) tearDown();
    }

    // Completes every entry that has not begun; the one being written completes in its handler.
    void flushPending() {
        // When an entry is being written it stays queued, so its handler can complete and pop it.
        const std::size_t keep = writing_ ? 1 : 0;
        while (pending_.size() > keep) {
            complete(pending_.back().completion);
            pending_.pop_back();
        }
        if (!writing_) pending_.clear();
    }

    void tearDown() {
        // Cancelling the timer and resolver and closing the TCP socket makes every outstanding
        // operation finish with an error. The TLS and WebSocket layers get no graceful shutdown
        // here.
        openTimer_.cancel();
        if (resolver_) resolver_->cancel();
        boost::system::error_code ignored;
        beast::get_lowest_layer(*ws_).socket().close(ignored);
    }

    asio::io_context& io_;
    std::shared_ptr<asio::ssl::context> tlsContext_;  // wss only
    std::optional<tcp::resolver> resolver_;
    asio::steady_timer openTimer_;
    std::unique_ptr<Stream> ws_;
    Target target_;
    WebSocketLink::Headers headers_;
    WebSocketLink::Options options_;
    beast::flat_buffer readBuffer_;
    std::shared_ptr<ReceiveBacklog> backlog_;  // made in open(), before any read
    std::deque<WriteEntry> pending_;
    // writing_ means the front entry is in flight. open_ means the upgrade finished, aborted_ that
    // abortNow ran, and dead_ that fail ran.
    bool writing_ = false;
    bool open_ = false;
    bool aborted_ = false;
    bool dead_ = false;
};

}  // namespace

WebSocketLink::WebSocketLink(RelayRequest request) : WebSocketLink(std::move(request), Options{}) {}

WebSocketLink::WebSocketLink(RelayRequest request, Options options) : request_(std::move(request)), options_(options) {}

WebSocketLink::~WebSocketLink() {
    // A link destroyed without close() still sends 1001 (going away) to an open socket.
    if (connection_) connection_->abort(1001);
}

void WebSocketLink::start(QueuePtr queue) {
    queue_ = std::move(queue);
    auto target = parseTarget(request_.url);
    if (!target) {
        // The end is posted rather than called inline, so onClose never runs inside start().
        queue_->async([weak = weak_from_this()] {
            if (auto link = weak.lock()) link->finish(kUnsupportedURL);
        });
        return;
    }
    if (target->tls) {
        connection_ = std::make_shared<SocketConnection<true>>(weak_from_this(), queue_, std::move(*target), request_.headers, options_);
    } else {
        connection_ = std::make_shared<SocketConnection<false>>(weak_from_this(), queue_, std::move(*target), request_.headers, options_);
    }
    connection_->open();
}

void WebSocketLink::send(Bytes bytes, std::function<void()> completion) {
    if (!connection_) {
        // After finish, the completion is still posted to the queue rather than run inside send().
        // With no connection and no finish, it runs at once.
        if (finished_ && queue_ && completion) return queue_->async(std::move(completion));
        if (completion) completion();
        return;
    }
    // All slices share one buffer, so no bytes are copied per slice.
    auto data = std::make_shared<const Bytes>(std::move(bytes));
    std::size_t offset = 0;
    do {
        WriteEntry slice;
        slice.data = data;
        slice.offset = offset;
        // With S = kSliceSize, a 2.5 S message gives slices of S, S and 0.5 S. An empty message
        // still makes one zero-length slice, and that slice carries the completion.
        slice.length = std::min(kSliceSize, data->size() - offset);
        offset += slice.length;
        // One completion for the whole write, after its last slice.
        if (offset == data->size()) slice.completion = std::move(completion);
        connection_->enqueue(std::move(slice));
    } while (offset < data->size());
}

void WebSocketLink::sendText(std::string text, std::function<void()> completion) {
    if (!connection_) {
        if (finished_ && queue_ && completion) return queue_->async(std::move(completion));
        if (completion) completion();
        return;
    }
    WriteEntry entry;
    entry.kind = WriteEntry::Kind::text;
    entry.data = std::make_shared<const Bytes>(bytesOf(text));
    entry.length = entry.data->size();
    entry.completion = std::move(completion);
    connection_->enqueue(std::move(entry));
}

void WebSocketLink::dropQueuedData() {
    if (connection_) connection_->dropQueuedData();
}

void WebSocketLink::close() {
    if (connection_) connection_->abort(1000);  // normal closure; finish's 1001 then comes too late
    // finish then marks the link done and calls onClose with no reason.
    finish(std::nullopt);
}

void WebSocketLink::opened() {
    // An opened event that arrives after finish is ignored.
    if (finished_) return;
    if (onReady) onReady();
    // onReady may end the link, and pings start only if it did not.
    if (!finished_) startPings();
}

void WebSocketLink::received(Bytes bytes, bool isText) {
    if (finished_) return;
    if (isText) {
        if (onText) onText(stringOf(bytes));
    } else if (onData) {
        onData(bytes);
    }
}

void WebSocketLink::startPings() {
    // Pings use the same write queue as data, so they never interleave with a frame being written.
    pingTimer_ = queue_->every(options_.pingInterval, [weak = weak_from_this()] {
        auto link = weak.lock();
        if (!link || link->finished_ || !link->connection_) return;
        WriteEntry ping;
        ping.kind = WriteEntry::Kind::ping;
        link->connection_->enqueue(std::move(ping));
    });
}

void WebSocketLink::finish(std::optional<std::string> reason) {
    if (finished_) return;
    finished_ = true;
    if (pingTimer_) pingTimer_->cancel();
    pingTimer_.reset();
    // If close() already aborted with 1000, this abort is ignored, because the first abort wins.
    if (connection_) connection_->abort(1001);  // going away
    // Without connection_, later sends complete without sending. The connection itself lives on
    // through its own pending handlers.
    connection_.reset();
    // onClose is copied first, so a callback that clears or replaces onClose cannot destroy the
    // function while it is running.
    if (auto callback = onClose) callback(std::move(reason));
}

}  // namespace brivel
