/*
 * Wraps an already connected file descriptor as a ByteLink. start() hands the descriptor to a
 * Channel, which owns an Asio socket on the network I/O queue and does all reading and writing
 * there. The Channel posts received bytes, write completions and link endings to the link's queue
 * and reaches FDLink only through a weak pointer, so a destroyed link just drops them. finish() is
 * the one ending path, used by close(), read and write errors and the peer's end of stream; it
 * runs once, shuts the channel down and reports onClose, then onFinished.
 */
#include "net/FDLink.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <deque>

#include "net/NetIo.hpp"
#include "net/ReceiveBacklog.hpp"

namespace brivel {

namespace asio = boost::asio;

namespace {
// Asks the socket for its address family so Asio's generic protocol matches it; falls back to
// AF_UNIX if getsockopt fails.
int socketDomain(int fd) {
    int domain = AF_UNIX;
    socklen_t size = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0) return AF_UNIX;
    return domain;
}
}  // namespace

// Reads and writes on the I/O thread. Asio's socket writes pass MSG_NOSIGNAL, so a peer that is
// gone gives EPIPE instead of killing the process.
class FDLink::Channel : public std::enable_shared_from_this<Channel> {
public:
    Channel(std::weak_ptr<FDLink> link, QueuePtr queue, int fd)
        : link_(std::move(link)), queue_(std::move(queue)), socket_(netIoQueue().context()) {
        boost::system::error_code error;
        // On success the socket owns fd and closes it when closed or destroyed.
        socket_.assign(asio::generic::stream_protocol(socketDomain(fd), SOCK_STREAM), fd, error);
        if (error) ::close(fd);  // never left open, even when Asio refuses it
    }

    // The callback given to the backlog posts readNext onto the I/O executor, through a weak
    // pointer so it does not keep a finished channel alive.
    void startReading() {
        std::weak_ptr<Channel> weak = weak_from_this();
        backlog_ = std::make_shared<ReceiveBacklog>([weak, executor = socket_.get_executor()] {
            asio::post(executor, [weak] {
                if (auto self = weak.lock()) self->readNext();
            });
        });
        // The first read is posted so readNext, closed_ and buffer_ are only touched on the I/O
        // thread.
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->readNext(); });
    }

    // Queueing into pending_ on the I/O thread keeps writes in call order; the handler's shared
    // pointer keeps the channel alive meanwhile.
    void write(LinkPieces pieces, std::function<void()> completion) {
        asio::post(socket_.get_executor(),
                   [self = shared_from_this(), pieces = std::move(pieces), completion = std::move(completion)]() mutable {
                       self->pending_.push_back({std::move(pieces), std::move(completion)});
                       self->writeNext();
                   });
    }

    void shutDown() {
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
            // Set before closing so the aborted handlers that follow report no ending.
            self->closed_ = true;
            boost::system::error_code ignored;
            self->socket_.close(ignored);  // cancels outstanding reads and writes
        });
    }

private:
    struct Write {
        LinkPieces pieces;
        std::function<void()> completion;
    };

    // Reads up to 64 KiB into buffer_ per call; the handler's shared pointer keeps the channel
    // alive while a read is outstanding.
    void readNext() {
        if (closed_) return;
        socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](const boost::system::error_code& error,
                                                                                   std::size_t count) {
            // Bytes that arrive together with an error are still handed over before the link ends.
            // If mayReadOn() is false, reading pauses until the backlog's callback resumes it.
            if (count > 0) self->handOver(Bytes(self->buffer_.begin(), self->buffer_.begin() + std::ptrdiff_t(count)));
            if (error) return self->ended(error);
            if (self->backlog_->mayReadOn()) self->readNext();
        });
    }

    // To the link's queue; counted until the link has taken the bytes.
    void handOver(Bytes bytes) {
        // Counted before posting and released after onData returns; bytes for a link that is gone
        // or finished are dropped but still released.
        backlog_->handedOver(bytes.size());
        queue_->async([link = link_, backlog = backlog_, bytes = std::move(bytes)] {
            if (auto strong = link.lock(); strong && !strong->finished_ && strong->onData) strong->onData(bytes);
            backlog->processed(bytes.size());
        });
    }

    void ended(const boost::system::error_code& error) {
        // operation_aborted comes from shutDown; eof is the peer's orderly end and gives no
        // reason; any other error gives "USB error <code>".
        if (closed_ || error == asio::error::operation_aborted) return;
        std::optional<std::string> reason;
        if (error != asio::error::eof) reason = "USB error " + std::to_string(error.value());
        toLink([reason](FDLink& link) { link.finish(reason); });
    }

    void writeNext() {
        if (writing_ || pending_.empty()) return;
        // After shutDown, every queued completion still runs once, in order, without the bytes
        // going out.
        if (closed_) {
            // The link ended: remaining writes complete without going out.
            for (auto& write : pending_) post(std::move(write.completion));
            pending_.clear();
            return;
        }
        writing_ = true;
        // The buffers point into the front Write, which stays in pending_ until its handler runs;
        // push_back on a deque keeps references to existing elements valid.
        const LinkPieces& pieces = pending_.front().pieces;  // stays at the front until written
        const std::array<asio::const_buffer, 3> buffers{asio::buffer(pieces.head), asio::buffer(pieces.sentBody().data(), pieces.sentBody().size()),
                                                        asio::buffer(pieces.tail)};
        asio::async_write(socket_, buffers,
                          [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                              self->writing_ = false;
                              // The completion is posted whether or not the write succeeded, so
                              // each runs exactly once and in order.
                              auto write = std::move(self->pending_.front());
                              self->pending_.pop_front();
                              self->post(std::move(write.completion));
                              // A real failure ends the link with a reason; an aborted write or a
                              // closed channel means shutDown already ended it.
                              if (error && error != asio::error::operation_aborted && !self->closed_) {
                                  const auto reason = "USB write error " + std::to_string(error.value());
                                  self->toLink([reason](FDLink& link) { link.finish(reason); });
                              }
                              // Starts the next queued write, or completes the rest if the channel
                              // has closed.
                              self->writeNext();
                          });
    }

    void post(std::function<void()> completion) {
        // Completions run on the link's queue; empty ones are skipped.
        if (completion) queue_->async(std::move(completion));
    }

    void toLink(std::function<void(FDLink&)> event) {
        queue_->async([link = link_, event = std::move(event)] {
            // The event runs only while the link still exists.
            if (auto strong = link.lock()) event(*strong);
        });
    }

    std::weak_ptr<FDLink> link_;
    QueuePtr queue_;
    asio::generic::stream_protocol::socket socket_;
    std::array<std::uint8_t, 64 * 1024> buffer_{};
    std::shared_ptr<ReceiveBacklog> backlog_;  // made before the first read
    std::deque<Write> pending_;
    // Allows one async_write at a time, so a frame is never interleaved with the next.
    bool writing_ = false;
    bool closed_ = false;
};

// The link owns fd until start() passes it on.
FDLink::FDLink(int fd, TransportKind kind) : fd_(fd), kind_(kind) {}

// The destructor does not run finish(), so it reports no onClose.
FDLink::~FDLink() {
    if (channel_) {
        channel_->shutDown();
    } else if (fd_ >= 0) {
        ::close(fd_);  // dropped before start
    }
}

void FDLink::start(QueuePtr queue) {
    // A second start(), or one after close(), does nothing; a close before start() has already
    // closed the descriptor in finish().
    if (finished_ || channel_) return;
    queue_ = std::move(queue);
    channel_ = std::make_shared<Channel>(weak_from_this(), queue_, fd_);
    fd_ = -1;  // the channel's socket owns it now
    // onReady runs synchronously inside start(); if it closes the link, finish() clears channel_
    // and reading never starts.
    if (onReady) onReady();  // the tunnel is connected already
    if (!finished_) channel_->startReading();
}

void FDLink::send(Bytes bytes, std::function<void()> completion) {
    sendPieces(LinkPieces::whole(std::move(bytes)), std::move(completion));
}

void FDLink::sendPieces(LinkPieces pieces, std::function<void()> completion) {
    // Before start() or after the end, the completion runs at once on the caller's stack rather
    // than on the queue.
    if (!channel_ || finished_) {
        if (completion) completion();
        return;
    }
    channel_->write(std::move(pieces), std::move(completion));
}

void FDLink::close() { finish(std::nullopt); }

void FDLink::finish(std::optional<std::string> reason) {
    // finished_ is set before any callback, so a close() made from onClose returns at once.
    if (finished_) return;
    finished_ = true;
    if (channel_) {
        channel_->shutDown();
        channel_.reset();
    } else if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    // The callback is copied before the call, so clearing onClose inside it does not destroy the
    // running function.
    if (auto callback = onClose) callback(std::move(reason));
    if (auto callback = onFinished) callback();
}

}  // namespace brivel
