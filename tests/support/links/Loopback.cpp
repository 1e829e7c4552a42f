#include "support/links/Loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "base/AsioQueue.hpp"
#include "net/NWLinkAsio.hpp"

namespace brivel::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
// Only an AsioQueue has a context for asio sockets; any other queue type throws logic_error.
AsioQueue& asioQueue(const QueuePtr& queue) {
    auto* asio = dynamic_cast<AsioQueue*>(queue.get());
    if (!asio) throw std::logic_error("LAN links need a queue from makeThreadQueue");
    return *asio;
}
}  // namespace

struct LoopbackListener::State {
    // Port 0 lets the system pick a free port; port() reads back the one it chose.
    explicit State(AsioQueue& queue) : acceptor(queue.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
    tcp::acceptor acceptor;
};

LoopbackListener::LoopbackListener(QueuePtr queue) : state_(std::make_unique<State>(asioQueue(queue))) {}
LoopbackListener::~LoopbackListener() = default;

std::uint16_t LoopbackListener::port() const { return state_->acceptor.local_endpoint().port(); }

std::shared_ptr<NWLink> LoopbackListener::accept(std::chrono::milliseconds timeout) {
    pollfd entry{state_->acceptor.native_handle(), POLLIN, 0};
    // A readable listener means a connection is waiting, so the accept after this does not block;
    // a timeout or poll error gives nullptr.
    if (::poll(&entry, 1, int(timeout.count())) <= 0) return nullptr;
    return makeNWLink(state_->acceptor.accept());
}

std::shared_ptr<NWLink> connectLink(const QueuePtr& queue, std::uint16_t port) {
    tcp::socket socket(asioQueue(queue).context());
    // Blocking connect; on failure asio throws instead of returning a link.
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    return makeNWLink(std::move(socket));
}

RawClient::RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The fd_ check comes first, so connect is never called with an invalid descriptor.
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("loopback connect failed");
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

void RawClient::sendAll(ByteView bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A zero or failed send throws rather than looping forever.
        if (n <= 0) throw std::runtime_error("loopback send failed");
        sent += std::size_t(n);
    }
}

std::optional<Bytes> RawClient::read(std::size_t count, std::chrono::milliseconds timeout) {
    Bytes out(count);
    std::size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got < count) {
        // The time left is recomputed each pass, so partial reads share one deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd entry{fd_, POLLIN, 0};
        // A poll timeout or an interrupted poll loops back to the deadline check above.
        if (::poll(&entry, 1, int(left.count())) <= 0) continue;
        const ssize_t n = ::recv(fd_, out.data() + got, count - got, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the peer ended the stream before `count` bytes arrived.
        if (n <= 0) return std::nullopt;
        got += std::size_t(n);
    }
    return out;
}

std::optional<std::pair<std::uint8_t, Bytes>> RawClient::readFrame(std::chrono::milliseconds timeout) {
    auto length = read(4, timeout);
    if (!length) return std::nullopt;
    // The big-endian length covers the kind byte and the payload. For 00 00 00 03 07 AA BB, n is
    // 3, the kind is 7 and the payload is AA BB.
    const std::uint32_t n = readBE32(length->data());
    // A zero length has no kind byte to return.
    if (n == 0) return std::nullopt;
    // The body gets a fresh timeout, so one frame can wait up to twice `timeout`.
    auto body = read(n, timeout);
    if (!body) return std::nullopt;
    return std::pair<std::uint8_t, Bytes>{body->front(), Bytes(body->begin() + 1, body->end())};
}

bool RawClient::sawEnd(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::uint8_t buffer[4096];
    // Both an orderly end (recv returns 0) and a reset (recv fails) count as the end.
    for (;;) {  // bytes still in flight are skipped
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, int(left.count())) <= 0) continue;
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
    }
}

// Half-close: the peer sees end of stream, and this side can still read.
void RawClient::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void RawClient::reset() {
    // Linger on with zero time makes close() send a reset instead of FIN.
    linger option{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    ::close(fd_);
    // Keeps the destructor from closing the descriptor a second time.
    fd_ = -1;
}

}  // namespace brivel::testing
