#include "support/usbmux/FakeUsbmuxd.hpp"

#include <plist/plist.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <filesystem>
#include <mutex>
#include <thread>

namespace brivel::test {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The largest total length a client's header may give; a longer one ends that client's connection.
constexpr std::uint32_t kMaxLength = 1024 * 1024;

// Little-endian: 0x12345678 is appended as 78 56 34 12.
void appendLE32(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(std::uint8_t(value >> shift));
}

// Takes ownership of root and frees it. The first field is the total length, header included: a
// 300-byte XML body gives 316.
Bytes packet(plist_t root, std::uint32_t tag) {
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    Bytes out;
    appendLE32(out, 16 + length);
    appendLE32(out, 1);
    appendLE32(out, 8);
    appendLE32(out, tag);
    out.insert(out.end(), xml, xml + length);
    std::free(xml);
    plist_free(root);
    return out;
}

// Number is stored unsigned, so a negative result wraps: -1 goes out as 2^64 - 1.
Bytes resultPacket(std::int64_t number, std::uint32_t tag) {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "MessageType", plist_new_string("Result"));
    plist_dict_set_item(dict, "Number", plist_new_uint(std::uint64_t(number)));
    return packet(dict, tag);
}

// A missing key or a value that is not a string gives an empty string.
std::string stringItem(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING) return {};
    char* value = nullptr;
    plist_get_string_val(node, &value);
    std::string result = value ? value : "";
    std::free(value);
    return result;
}

// A missing key or a value that is not unsigned gives 0; a value above INT64_MAX turns negative in
// the cast.
std::int64_t integerItem(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    std::uint64_t value = 0;
    if (node && plist_get_node_type(node) == PLIST_UINT) plist_get_uint_val(node, &value);
    return std::int64_t(value);
}

// mkdtemp replaces XXXXXX with a fresh folder name; the socket lives inside it, and the destructor
// removes the folder by its "usbmuxd." prefix.
std::string temporarySocketPath() {
    const char* runtime = std::getenv("BRIVEL_TEST_RUNTIME");
    std::string pattern = std::string(runtime && *runtime ? runtime : "/tmp") + "/usbmuxd.XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("fake usbmuxd: no temporary folder");
    return pattern + "/usbmuxd";
}

}  // namespace

struct Client;

struct FakeUsbmuxd::Impl {
    // A socket file left at the path would make bind fail, hence the unlink. The first accept is
    // queued before the thread starts running the context.
    explicit Impl(std::string socketPath) : path(std::move(socketPath)), acceptor(io) {
        ::unlink(path.c_str());
        acceptor.open(local());
        acceptor.bind(local::endpoint(path));
        acceptor.listen();
        accept();
        thread = std::thread([this] { io.run(); });
    }
    // The I/O thread is stopped and joined first, so no handler touches the Impl while it goes
    // away; tunnel descriptors the test never took are closed here.
    ~Impl() {
        io.stop();
        thread.join();
        ::unlink(path.c_str());
        std::lock_guard lock(mutex);
        for (int fd : readyTunnels) ::close(fd);
    }

    void accept();
    void sendEvent(Bytes bytes);
    void writeToListeners(const Bytes& bytes);
    static void writeTo(const std::vector<std::weak_ptr<Client>>& targets, const Bytes& bytes);
    // Updates the stats under the lock and then wakes waitUntil and takeTunnel to check again.
    void change(const std::function<void(Stats&)>& update) {
        {
            std::lock_guard lock(mutex);
            update(stats);
        }
        changed.notify_all();
    }

    std::string path;
    asio::io_context io;
    local::acceptor acceptor;
    std::thread thread;

    // I/O thread only.
    std::vector<std::weak_ptr<Client>> listeners;
    // Holds each tunnel Client, which starts no further read, so killTunnels can still reach its
    // socket.
    std::vector<std::shared_ptr<Client>> tunnels;
    // Like usbmuxd, a client that starts listening first hears of the devices already attached.
    std::map<std::int64_t, Bytes> attached;
    // Cut the next event in two.
    bool splitNext = false;
    // How many coming events merge into one write; 0 or less means none.
    int coalesceCount = 0;
    Bytes coalesced;
    // An event held back or cut in two goes to the listeners of its moment only: one that starts
    // listening meanwhile has heard of the device in the replay already.
    std::vector<std::weak_ptr<Client>> coalesceTargets;
    // The Number of the next Connect replies; only 0 turns the connection into a tunnel.
    std::int64_t connectResult = 0;
    std::chrono::milliseconds replyDelay{0};

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Stats stats;
    // Duplicated descriptors of tunnels, waiting for takeTunnel; the test owns each one it takes.
    std::deque<int> readyTunnels;
};

// Each pending read, write or timer handler holds shared_from_this, so a Client lives as long as
// an operation is pending or the daemon lists it in tunnels.
struct Client : std::enable_shared_from_this<Client> {
    Client(FakeUsbmuxd::Impl& daemon, local::socket socket)
        : daemon(daemon), socket(std::move(socket)), timer(daemon.io) {}

    // Bytes 0 to 3 give the total length, little-endian; only bytes 12 and 13 of the tag field are
    // kept. A length of 316 reads a 300-byte payload next.
    void readHeader() {
        header.resize(16);
        asio::async_read(socket, asio::buffer(header), [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
            if (error) return self->ended();
            const std::uint32_t length = std::uint32_t(self->header[0]) | std::uint32_t(self->header[1]) << 8 |
                                         std::uint32_t(self->header[2]) << 16 | std::uint32_t(self->header[3]) << 24;
            self->tag = std::uint32_t(self->header[12]) | std::uint32_t(self->header[13]) << 8;
            // Under 16 would make the payload size underflow; over kMaxLength the client is
            // dropped.
            if (length < 16 || length > kMaxLength) return self->ended();
            self->payload.resize(length - 16);
            asio::async_read(self->socket, asio::buffer(self->payload),
                             [self](const boost::system::error_code& error, std::size_t) {
                                 if (error) return self->ended();
                                 self->handle();
                             });
        });
    }

    // A payload that is not a plist dictionary ends the connection. After a Connect, or a message
    // of another type, no further header is read.
    void handle() {
        plist_t root = nullptr;
        plist_from_xml(reinterpret_cast<const char*>(payload.data()), std::uint32_t(payload.size()), &root);
        if (!root || plist_get_node_type(root) != PLIST_DICT) {
            if (root) plist_free(root);
            return ended();
        }
        const std::string type = stringItem(root, "MessageType");
        if (type == "Listen") {
            listening = true;
            daemon.listeners.push_back(shared_from_this());
            daemon.change([](FakeUsbmuxd::Stats& s) { ++s.listenRequests, ++s.listenConnectionsOpen; });
            // The Result goes out before the replay because the write queue keeps order.
            write(resultPacket(0, tag));
            for (const auto& [id, event] : daemon.attached) write(event);
            readHeader();  // only to notice the client leaving
        } else if (type == "Connect") {
            // A missing DeviceID or PortNumber is recorded as 0, a missing string as empty.
            FakeUsbmuxd::ConnectRequest request{integerItem(root, "DeviceID"), integerItem(root, "PortNumber"),
                                   stringItem(root, "ProgName"), stringItem(root, "ClientVersionString")};
            daemon.change([&](FakeUsbmuxd::Stats& s) { s.connects.push_back(request); });
            // The result is taken now, so setConnectResult after the request does not change a
            // delayed reply.
            const auto result = daemon.connectResult;
            auto reply = [self = shared_from_this(), result] {
                // The tunnel starts only once the Result has been written, and only for result 0.
                self->write(resultPacket(result, self->tag), [self, result] {
                    if (result == 0) self->becomeTunnel();
                });
            };
            if (daemon.replyDelay.count() > 0) {
                timer.expires_after(daemon.replyDelay);
                // A cancelled wait brings an error and skips the reply.
                timer.async_wait([reply](const boost::system::error_code& error) {
                    if (!error) reply();
                });
            } else {
                reply();
            }
        }
        plist_free(root);
    }

    // From now on the connection is a raw byte stream between the client and the device's end.
    void becomeTunnel() {
        // The duplicate lets the test read and write the same connection on a descriptor of its
        // own, even after this Client closes its socket.
        const int deviceEnd = ::dup(socket.native_handle());
        daemon.tunnels.push_back(shared_from_this());
        {
            std::lock_guard lock(daemon.mutex);
            daemon.readyTunnels.push_back(deviceEnd);
        }
        daemon.changed.notify_all();
    }

    void kill() {
        boost::system::error_code ignored;
        // Shutting down acts on the connection itself, so a duplicated tunnel descriptor sees the
        // end too; close alone would leave it open.
        socket.shutdown(local::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    // The listening flag makes sure listenConnectionsOpen drops once per listener, whichever way
    // it ends.
    void ended() {
        if (listening) {
            listening = false;
            daemon.change([](FakeUsbmuxd::Stats& s) { --s.listenConnectionsOpen; });
        }
        boost::system::error_code ignored;
        socket.close(ignored);
    }

    // A write starts only when the queue was empty, so one async_write is in flight at a time and
    // packets never interleave.
    void write(Bytes bytes, std::function<void()> then = nullptr) {
        writes.push_back({std::move(bytes), std::move(then)});
        if (writes.size() == 1) writeNext();
    }

    void writeNext() {
        if (writes.empty()) return;
        asio::async_write(socket, asio::buffer(writes.front().first),
                          [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                              // The entry is taken off even on error; after an error the rest of
                              // the queue is not written.
                              auto then = std::move(self->writes.front().second);
                              self->writes.pop_front();
                              if (error) return;
                              if (then) then();
                              self->writeNext();
                          });
    }

    FakeUsbmuxd::Impl& daemon;
    local::socket socket;
    asio::steady_timer timer;
    Bytes header;
    Bytes payload;
    std::uint32_t tag = 0;
    bool listening = false;
    std::deque<std::pair<Bytes, std::function<void()>>> writes;
};

// Each accepted socket gets a Client that starts reading at once; an error stops accepting, as
// io.stop() does.
void FakeUsbmuxd::Impl::accept() {
    acceptor.async_accept([this](const boost::system::error_code& error, local::socket socket) {
        if (error) return;
        std::make_shared<Client>(*this, std::move(socket))->readHeader();
        accept();
    });
}

void FakeUsbmuxd::Impl::writeToListeners(const Bytes& bytes) { writeTo(listeners, bytes); }

// Skips clients that are gone or no longer listening.
void FakeUsbmuxd::Impl::writeTo(const std::vector<std::weak_ptr<Client>>& targets, const Bytes& bytes) {
    for (auto& weak : targets)
        if (auto client = weak.lock(); client && client->listening) client->write(bytes);
}

// With a count set, events pile up and go out in one write once the count runs out: after
// coalesceNextEvents(2), two attaches reach the listeners as one 2-packet write. With splitNext, a
// 301-byte packet goes out as 150 bytes now and 151 bytes 30 ms later.
void FakeUsbmuxd::Impl::sendEvent(Bytes bytes) {
    if (coalesceCount > 0) {
        // The targets are fixed at the first merged event.
        if (coalesced.empty()) coalesceTargets = listeners;
        coalesced.insert(coalesced.end(), bytes.begin(), bytes.end());
        if (--coalesceCount == 0) writeTo(std::exchange(coalesceTargets, {}), std::exchange(coalesced, {}));
        return;
    }
    if (splitNext) {
        splitNext = false;
        const auto half = std::ptrdiff_t(bytes.size() / 2);
        writeToListeners(Bytes(bytes.begin(), bytes.begin() + half));
        // The second half comes a moment later, in a read of its own.
        auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(30));
        // The handler holds the timer's shared_ptr, keeping it alive until it fires.
        timer->async_wait([timer, targets = listeners, rest = Bytes(bytes.begin() + half, bytes.end())](
                              const boost::system::error_code&) { writeTo(targets, rest); });
        return;
    }
    writeToListeners(bytes);
}

// An empty path means a fresh temporary folder.
FakeUsbmuxd::FakeUsbmuxd(std::string path)
    : impl_(std::make_shared<Impl>(path.empty() ? temporarySocketPath() : std::move(path))) {}

// The folder is read before the Impl goes, and only a folder named "usbmuxd.*" is removed, so the
// folder of a caller-given path stays.
FakeUsbmuxd::~FakeUsbmuxd() {
    const std::filesystem::path folder = std::filesystem::path(impl_->path).parent_path();
    impl_.reset();
    std::error_code ignored;
    if (folder.filename().string().rfind("usbmuxd.", 0) == 0) std::filesystem::remove_all(folder, ignored);
}

const std::string& FakeUsbmuxd::path() const { return impl_->path; }

void FakeUsbmuxd::attach(std::int64_t id, std::optional<std::string> serial, const std::string& connectionType) {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "MessageType", plist_new_string("Attached"));
    plist_dict_set_item(dict, "DeviceID", plist_new_uint(std::uint64_t(id)));
    plist_t properties = plist_new_dict();
    plist_dict_set_item(properties, "ConnectionType", plist_new_string(connectionType.c_str()));
    plist_dict_set_item(properties, "DeviceID", plist_new_uint(std::uint64_t(id)));
    if (serial) plist_dict_set_item(properties, "SerialNumber", plist_new_string(serial->c_str()));
    plist_dict_set_item(dict, "Properties", properties);
    // The raw pointer holds because the Impl joins the I/O thread before it is freed. The device
    // enters attached before the event goes out, so a listener that starts later hears it in the
    // replay.
    asio::post(impl_->io, [impl = impl_.get(), id, bytes = packet(dict, 0)] {
        impl->attached[id] = bytes;
        impl->sendEvent(bytes);
    });
}

void FakeUsbmuxd::detach(std::int64_t id) {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "MessageType", plist_new_string("Detached"));
    plist_dict_set_item(dict, "DeviceID", plist_new_uint(std::uint64_t(id)));
    asio::post(impl_->io, [impl = impl_.get(), id, bytes = packet(dict, 0)] {
        // Removed from the replay as well, so later listeners never hear of it.
        impl->attached.erase(id);
        impl->sendEvent(bytes);
    });
}

// Posted, so it applies to the first event posted after this call.
void FakeUsbmuxd::splitNextEvent() {
    asio::post(impl_->io, [impl = impl_.get()] { impl->splitNext = true; });
}

void FakeUsbmuxd::coalesceNextEvents(int count) {
    asio::post(impl_->io, [impl = impl_.get(), count] { impl->coalesceCount = count; });
}

// A header alone, with the given length and no payload.
void FakeUsbmuxd::sendMalformedLength(std::uint32_t length) {
    Bytes header;
    appendLE32(header, length);
    appendLE32(header, 1);
    appendLE32(header, 8);
    appendLE32(header, 0);
    asio::post(impl_->io, [impl = impl_.get(), header] { impl->writeToListeners(header); });
}

// An array root instead of a dictionary.
void FakeUsbmuxd::sendNonDictionaryPayload() {
    plist_t array = plist_new_array();
    plist_array_append_item(array, plist_new_string("Attached"));
    asio::post(impl_->io, [impl = impl_.get(), bytes = packet(array, 0)] { impl->writeToListeners(bytes); });
}

void FakeUsbmuxd::dropListenConnections() {
    asio::post(impl_->io, [impl = impl_.get()] {
        for (auto& weak : impl->listeners)
            if (auto client = weak.lock(); client && client->listening) {
                // Closing makes the listener's pending read fail, and its ended() lowers
                // listenConnectionsOpen.
                client->kill();
            }
        impl->listeners.clear();
    });
}

// Applies to Connect requests handled after this reaches the I/O thread.
void FakeUsbmuxd::setConnectResult(std::int64_t number) {
    asio::post(impl_->io, [impl = impl_.get(), number] { impl->connectResult = number; });
}

void FakeUsbmuxd::setConnectReplyDelay(std::chrono::milliseconds delay) {
    asio::post(impl_->io, [impl = impl_.get(), delay] { impl->replyDelay = delay; });
}

void FakeUsbmuxd::killTunnels() {
    asio::post(impl_->io, [impl = impl_.get()] {
        for (auto& tunnel : impl->tunnels) tunnel->kill();
        impl->tunnels.clear();
    });
}

// Waits under the mutex for a tunnel; nullopt when none comes in time. The caller must close the
// descriptor it gets.
std::optional<int> FakeUsbmuxd::takeTunnel(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->changed.wait_for(lock, timeout, [&] { return !impl_->readyTunnels.empty(); })) return std::nullopt;
    const int fd = impl_->readyTunnels.front();
    impl_->readyTunnels.pop_front();
    return fd;
}

FakeUsbmuxd::Stats FakeUsbmuxd::stats() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->stats;
}

// The condition is checked under the mutex at each change; false means the deadline passed with it
// still false.
bool FakeUsbmuxd::waitUntil(const std::function<bool(const Stats&)>& condition, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return condition(impl_->stats); });
}

}  // namespace brivel::test
