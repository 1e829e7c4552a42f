#include "net/NWLink.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/write.hpp>
#include <deque>

#include "base/AsioQueue.hpp"
#include "net/NWLinkAsio.hpp"

namespace brivel {

namespace asio = boost::asio;

namespace {

// The receive buffer of every link on one network thread. A link reads only once the socket has
// bytes, into this buffer, and hands them on before the thread does anything else, so a
// connection holds no receive memory of its own while it waits, however many of them are idle.
// It grows to the largest arrival (at most kMaxReceive) and stays for the thread's lifetime.
Bytes& receiveBuffer(std::size_t size) {
    thread_local Bytes buffer;
    if (buffer.size() < size) buffer.resize(size);
    return buffer;
}

}  // namespace

struct NWLink::Connection {
    struct Write {
        std::shared_ptr<LinkPieces> pieces;  // shared with the write in flight, which may outlive the link
        std::function<void()> completion;
    };

    explicit Connection(asio::ip::tcp::socket socket) : socket(std::move(socket)) {}

    asio::ip::tcp::socket socket;
    std::deque<Write> writes;  // front is in flight while `writing`
    bool writing = false;
};

std::shared_ptr<NWLink> makeNWLink(asio::ip::tcp::socket socket, TransportKind kind) {
    applyTcpParameters(socket, NWLink::tcpParameters());
    // Reads are made once the socket is readable and must never block the queue.
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);
    return std::make_shared<NWLink>(std::make_unique<NWLink::Connection>(std::move(socket)), kind);
}

namespace {

std::string addressText(const asio::ip::tcp::socket& socket) {
    boost::system::error_code error;
    const auto endpoint = socket.remote_endpoint(error);
    if (error) return {};
    const auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    return address.to_string();
}

}  // namespace

NWLink::NWLink(std::unique_ptr<Connection> connection, TransportKind kind)
    : connection_(std::move(connection)), kind_(kind), peerAddress_(addressText(connection_->socket)) {}

NWLink::~NWLink() {
    // Every send's completion runs once, even those the link never got to.
    auto writes = std::move(connection_->writes);
    for (auto& write : writes)
        if (write.completion) write.completion();
    // The socket belongs to the queue's thread; let it go there.
    if (auto queue = queue_.lock(); queue && !queue->isCurrent()) {
        std::shared_ptr<Connection> connection(std::move(connection_));
        queue->async([connection] {});
    }
}

void NWLink::post(std::function<void()> task) const {
    if (auto queue = queue_.lock()) queue->async(std::move(task));
}

void NWLink::start(QueuePtr queue) {
    if (started_ || !queue) return;
    started_ = true;
    queue_ = queue;
    std::weak_ptr<NWLink> weak = weak_from_this();
    auto finishLater = [this, weak](std::optional<std::string> reason) {
        post([weak, reason] {
            if (auto self = weak.lock()) self->finish(reason);
        });
    };
    if (closeRequested_) return finishLater(std::nullopt);

    auto* owner = dynamic_cast<AsioQueue*>(queue.get());
    auto& socketContext = asio::query(connection_->socket.get_executor(), asio::execution::context);
    if (!owner || &static_cast<asio::execution_context&>(owner->context()) != &socketContext)
        return finishLater("The link's queue does not run its connection");

    // The socket was connected when accepted; the peer may have gone away since.
    boost::system::error_code error;
    connection_->socket.remote_endpoint(error);
    if (error) return finishLater(error.message());

    post([weak] {
        if (auto self = weak.lock()) self->becomeReady();
    });
}

void NWLink::becomeReady() {
    if (finished_) return;
    ready_ = true;
    if (auto callback = onReady) callback();
    if (finished_) return;
    receive();
    writeNext();
}

// The next read is asked for only once onData has returned: the owner, on this same queue, has
// always taken everything read before more is read, so a fast peer waits in TCP.
void NWLink::receive() {
    std::weak_ptr<NWLink> weak = weak_from_this();
    connection_->socket.async_wait(asio::socket_base::wait_read, [weak](const boost::system::error_code& waitError) {
        auto self = weak.lock();
        if (!self || self->finished_) return;
        if (waitError) return self->received({}, false, waitError.message());
        auto& socket = self->connection_->socket;
        boost::system::error_code error;
        // What has arrived; at least one byte, so that an end of stream or an error is read too.
        const std::size_t wanted = std::clamp<std::size_t>(socket.available(error), 1, kMaxReceive);
        Bytes& buffer = receiveBuffer(wanted);
        const std::size_t count = socket.read_some(asio::buffer(buffer.data(), wanted), error);
        if (error == asio::error::would_block || error == asio::error::try_again) return self->receive();
        const bool endOfStream = error == asio::error::eof;
        self->received(ByteView(buffer.data(), count), endOfStream,
                       error && !endOfStream ? std::optional<std::string>(error.message()) : std::nullopt);
    });
}

void NWLink::received(ByteView data, bool endOfStream, std::optional<std::string> error) {
    if (finished_) return;
    if (!data.empty() && onData) {
        auto callback = onData;
        callback(data);
    }
    if (finished_) return;
    if (endOfStream) return finish(std::nullopt);
    if (error) return finish(std::move(error));
    receive();
}

void NWLink::send(Bytes bytes, std::function<void()> completion) {
    sendPieces(LinkPieces::whole(std::move(bytes)), std::move(completion));
}

void NWLink::sendPieces(LinkPieces pieces, std::function<void()> completion) {
    connection_->writes.push_back({std::make_shared<LinkPieces>(std::move(pieces)), std::move(completion)});
    if (finished_ || closeRequested_) {
        std::weak_ptr<NWLink> weak = weak_from_this();
        post([weak] {
            if (auto self = weak.lock()) self->drainAfterEnd();
        });
        return;
    }
    if (ready_) writeNext();
}

void NWLink::writeNext() {
    auto& connection = *connection_;
    if (connection.writing || connection.writes.empty() || finished_) return;
    connection.writing = true;
    std::weak_ptr<NWLink> weak = weak_from_this();
    auto pieces = connection.writes.front().pieces;
    const std::array<asio::const_buffer, 3> buffers{asio::buffer(pieces->head), asio::buffer(pieces->sentBody().data(), pieces->sentBody().size()),
                                                    asio::buffer(pieces->tail)};
    asio::async_write(connection.socket, buffers,
                      [weak, pieces](const boost::system::error_code& error, std::size_t) {
                          if (auto self = weak.lock())
                              self->written(error ? std::optional<std::string>(error.message()) : std::nullopt);
                      });
}

void NWLink::written(std::optional<std::string> error) {
    auto& connection = *connection_;
    connection.writing = false;
    auto done = std::move(connection.writes.front());
    connection.writes.pop_front();
    // A connection that cannot take bytes any more is over, whatever the receive side says.
    if (error && !finished_) finish(std::move(error));
    if (done.completion) done.completion();
    if (finished_) {
        drainAfterEnd();
    } else {
        writeNext();
    }
}

void NWLink::drainAfterEnd() {
    auto& connection = *connection_;
    while (!connection.writing && !connection.writes.empty()) {
        auto done = std::move(connection.writes.front());
        connection.writes.pop_front();
        if (done.completion) done.completion();
    }
}

void NWLink::close() {
    if (finished_) return;
    if (!started_) {
        closeRequested_ = true;  // reported once the link has a queue to report on
        return;
    }
    finish(std::nullopt);
}

void NWLink::finish(std::optional<std::string> reason) {
    if (finished_) return;
    finished_ = true;
    ready_ = false;
    boost::system::error_code ignored;
    connection_->socket.close(ignored);  // the write in flight, if any, completes as aborted
    std::weak_ptr<NWLink> weak = weak_from_this();
    post([weak] {
        if (auto self = weak.lock()) self->drainAfterEnd();
    });
    if (auto callback = onClose) callback(std::move(reason));
}

}  // namespace brivel
