/*
 * Watches the usbmuxd socket for devices attached by cable and keeps one tunnel per device to the
 * viewer port, handing each tunnel out through onLink. start() posts openListener to the queue.
 * openListener sends a Listen packet and feeds every arrival through a PacketReader into handle(),
 * which records, publishes and attempts Attached cable devices and forgets Detached ones. Each
 * attempt runs the blocking Connect exchange in tunnel() through runBlocking_ and returns to the
 * queue in connected(), which wraps the descriptor in an FDLink. When that link finishes,
 * tunnelEnded schedules the next attempt, waiting longer after short-lived tunnels. Timers and
 * link callbacks hold the watcher weakly; the blocking Connect job holds it strongly until the
 * descriptor is back.
 */
#include "net/USBMuxWatcher.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/Log.hpp"

namespace brivel {

namespace {

// Where blocking Connect exchanges run unless the owner says otherwise; lives for the process.
void runOnPool(std::function<void()> work) {
    // Allocated once and never deleted, so the pool outlives every static destructor and work
    // still queued at exit never meets a destroyed pool. Two threads let two devices' Connect
    // exchanges run at once.
    static auto* pool = new boost::asio::thread_pool(2);
    boost::asio::post(*pool, std::move(work));
}

std::optional<int> openSocket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, which the zero-initialised address already
    // supplies. A path of exactly sizeof sun_path bytes is therefore refused.
    if (path.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, path.data(), path.size());
    // SOCK_CLOEXEC keeps the descriptor out of child processes started with exec.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return fd;
}

// Interrupted calls are retried; a peer that is gone is an error, never SIGPIPE.
bool writeAll(int fd, ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a signal. A partial
        // send just advances done and loops.
        const ssize_t count = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) continue;
        // Zero bytes sent counts as failure, so the loop cannot spin forever.
        if (count <= 0) return false;
        done += std::size_t(count);
    }
    return true;
}

// Nothing on end of stream, an error or the receive timeout.
std::optional<Bytes> readAll(int fd, std::size_t size) {
    Bytes bytes(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t count = ::recv(fd, bytes.data() + done, size - done, 0);
        if (count < 0 && errno == EINTR) continue;
        // A count of 0 means the peer closed before size bytes arrived. A negative count other
        // than EINTR covers the SO_RCVTIMEO time-out.
        if (count <= 0) return std::nullopt;
        done += std::size_t(count);
    }
    return bytes;
}

bool setReceiveTimeout(int fd, int seconds) {
    timeval timeout{};
    // Zero seconds clears the timeout; tunnel() relies on this to make the fd block without limit
    // again once the reply is in.
    timeout.tv_sec = seconds;
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0;
}

}  // namespace

std::shared_ptr<USBMuxWatcher> USBMuxWatcher::make() { return make(Options{}); }

std::shared_ptr<USBMuxWatcher> USBMuxWatcher::make(Options options) {
    return std::shared_ptr<USBMuxWatcher>(new USBMuxWatcher(std::move(options)));
}

USBMuxWatcher::USBMuxWatcher(Options options)
    : socketPath_(std::move(options.socketPath)),
      queue_(options.queue ? std::move(options.queue) : makeThreadQueue("brivel.usbmux")),
      runBlocking_(options.runBlocking ? std::move(options.runBlocking) : BlockingRunner(runOnPool)) {}

void USBMuxWatcher::start() {
    // make() guarantees shared ownership, so weak_from_this can lock. A watcher destroyed before
    // the queue runs this opens nothing.
    queue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->openListener();
    });
}

// Half a second after a tunnel that lived, and after the first two quick deaths in a row; from
// the third on the wait doubles, up to 10 s: 0.5, 0.5, 1, 2, 4, 8, 10, 10, ...
double USBMuxWatcher::retryDelay(int quickDeaths) {
    // Example: quickDeaths 4 gives 0.5 × 2² = 2 s; quickDeaths 7 gives 0.5 × 32 = 16 s, clamped to
    // 10.
    return std::min(10.0, kConnectRetryDelay * std::pow(2.0, std::max(quickDeaths - 2, 0)));
}

void USBMuxWatcher::after(double seconds, std::function<void(USBMuxWatcher&)> task) {
    queue_->after(seconds, [weak = weak_from_this(), task = std::move(task)] {
        if (auto self = weak.lock()) task(*self);
    });
}

void USBMuxWatcher::openListener() {
    auto fd = openSocket(socketPath_);
    // A missing daemon socket is retried every 3 s until it appears.
    if (!fd) return after(kListenRetryDelay, [](USBMuxWatcher& self) { self.openListener(); });
    if (!writeAll(*fd, usbmux::listenPacket())) {
        ::close(*fd);
        return after(kListenRetryDelay, [](USBMuxWatcher& self) { self.openListener(); });
    }
    // The Listen connection is read like a tunnel: every arrival is parsed at once.
    auto listener = std::make_shared<FDLink>(*fd, TransportKind::usb);
    std::weak_ptr<FDLink> weakListener = listener;
    // Bytes accumulate in buffer_ across arrivals, because one packet can be split over several
    // reads and one read can carry several packets.
    listener->onData = [weak = weak_from_this()](ByteView bytes) {
        if (auto self = weak.lock()) {
            self->buffer_.append(bytes);
            self->parseListener();
        }
    };
    // The listener is captured weakly, so the link's own callback does not keep it alive.
    // Capturing it lets listenerEnded tell which listener ended.
    listener->onClose = [weak = weak_from_this(), weakListener](std::optional<std::string>) {
        auto self = weak.lock();
        auto ended = weakListener.lock();
        if (self && ended) self->listenerEnded(ended);
    };
    listener_ = listener;
    // Leftover bytes from an earlier listener would otherwise be parsed as the start of this
    // connection's first packet.
    buffer_ = {};
    listener->start(queue_);
}

void USBMuxWatcher::listenerEnded(const std::shared_ptr<FDLink>& listener) {
    // A close from a listener that has since been replaced is stale. Ignoring it keeps it from
    // wiping devices the current listener reported.
    if (listener != listener_) return;
    listener_.reset();
    // The list is emptied and published, so consumers stop showing devices nobody is watching; the
    // next listener starts from an empty list.
    devices_.clear();
    publishDevices();
    // Open tunnels are left alone: they end on their own when their device goes.
    after(kListenReconnectDelay, [](USBMuxWatcher& self) { self.openListener(); });
}

void USBMuxWatcher::parseListener() {
    // next() yields only whole packets, so this drains every complete packet and leaves a partial
    // one for the next arrival. Payloads that fail to decode are skipped.
    while (auto payload = buffer_.next()) {
        if (auto message = usbmux::decodePayload(*payload)) handle(*message);
    }
}

void USBMuxWatcher::handle(const usbmux::Message& message) {
    if (message.messageType == "Attached") {
        // Devices reached over the network have their own links; only cables count here.
        if (!message.deviceID || !message.hasProperties || message.connectionType != "USB") return;
        const auto id = *message.deviceID;
        // The serial falls back to "iPhone" when Properties has no usable SerialNumber.
        devices_[id] = Device{id, message.serialNumber.value_or("iPhone")};
        publishDevices();
        attempt(id);
    } else if (message.messageType == "Detached") {
        if (!message.deviceID) return;
        // Tunnels and running attempts are not touched here; a Connect that finishes after this
        // finds no device in connected() and closes its descriptor.
        devices_.erase(*message.deviceID);
        // Forgetting the count means a device plugged back in starts again at the shortest retry
        // delay.
        quickFailures_.erase(*message.deviceID);
        publishDevices();
    }
}

void USBMuxWatcher::publishDevices() {
    if (!onDevicesChanged) return;
    std::vector<Device> list;
    for (const auto& [id, device] : devices_) list.push_back(device);
    onDevicesChanged(std::move(list));
}

void USBMuxWatcher::attempt(std::int64_t id) {
    // One Connect and one tunnel per device at a time.
    if (!devices_.contains(id) || tunnels_.contains(id) || attempting_.contains(id)) return;
    // attempting_ covers the gap while the Connect runs off the queue, so a repeated Attached for
    // the same id starts no parallel Connect.
    attempting_.insert(id);
    runBlocking_([self = shared_from_this(), id] {
        // socketPath_ is read off the queue; it is set only in the constructor.
        auto fd = tunnel(self->socketPath_, id, usbmux::kDevicePort);
        self->queue_->async([self, id, fd] { self->connected(id, fd); });
    });
}

void USBMuxWatcher::connected(std::int64_t id, std::optional<int> fd) {
    attempting_.erase(id);
    // A failed Connect is retried after 0.5 s; attempt() itself stops the retries once the device
    // is no longer listed.
    if (!fd) return after(kConnectRetryDelay, [id](USBMuxWatcher& self) { self.attempt(id); });
    auto device = devices_.find(id);
    // The device was detached while the Connect ran, so the tunnel is closed instead of handed
    // out.
    if (device == devices_.end()) {
        ::close(*fd);
        return;
    }
    tunnels_.insert(id);
    auto link = std::make_shared<FDLink>(*fd, TransportKind::usb);
    const double startTime = queue_->now();
    // The end is posted to queue_ rather than handled inline, so tunnelEnded runs in queue order
    // with every other state change.
    link->onFinished = [weak = weak_from_this(), id, startTime] {
        if (auto self = weak.lock())
            self->queue_->async([self, id, startTime] { self->tunnelEnded(id, startTime); });
    };
    if (onLink) onLink(link, device->second);
}

void USBMuxWatcher::tunnelEnded(std::int64_t id, double startTime) {
    tunnels_.erase(id);
    const double lifetime = queue_->now() - startTime;
    // Example: a tunnel that lived 1 s after two earlier quick deaths gives 3 and a 1 s wait. One
    // that lived 5 s resets the count to 0 and waits 0.5 s.
    const int quickDeaths = lifetime < kQuickDeathLifetime ? quickFailures_[id] + 1 : 0;
    quickFailures_[id] = quickDeaths;
    after(retryDelay(quickDeaths), [id](USBMuxWatcher& self) { self.attempt(id); });
}

std::optional<int> USBMuxWatcher::tunnel(const std::string& socketPath, std::int64_t deviceID, std::uint16_t port) {
    auto fd = openSocket(socketPath);
    if (!fd) return std::nullopt;
    auto fail = [&] {
        ::close(*fd);
        return std::nullopt;
    };
    // The 2 s receive timeout bounds how long a silent daemon can hold a blocking-runner thread.
    if (!setReceiveTimeout(*fd, kReplyTimeoutSeconds)) return fail();
    if (!writeAll(*fd, usbmux::connectPacket(deviceID, port))) return fail();
    auto header = readAll(*fd, usbmux::kHeaderSize);
    if (!header) return fail();
    // payloadLength refuses lengths below the header or above the 1 MiB bound, so readAll never
    // allocates for a bogus length.
    auto length = usbmux::payloadLength(header->data());
    if (!length) return fail();
    auto payload = readAll(*fd, *length);
    if (!payload) return fail();
    auto reply = usbmux::decodePayload(*payload);
    // Only a reply whose Number is 0 counts as success; a missing or any other Number fails.
    if (!reply || reply->number != 0) return fail();
    // From here the fd carries the device stream, where quiet spells are normal and must not
    // surface as read errors.
    if (!setReceiveTimeout(*fd, 0)) return fail();
    // The caller owns the descriptor from here on.
    return fd;
}

}  // namespace brivel
