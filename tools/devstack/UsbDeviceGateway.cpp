/*
 * Accepts viewers on a Unix socket and reads one usbmux request from each. For a Connect that
 * names a device, it attaches the device to the fake daemon, waits for the host's tunnel, answers
 * with a Result packet and splices bytes both ways. One acceptor thread starts a thread for each
 * viewer, and mutex_ guards the socket and thread lists they share. The destructor sets stopping_,
 * shuts the listener down and joins the acceptor. Only then does it shut each viewer socket and
 * join the viewer threads, so viewers_ no longer grows while it is joined.
 */
#include "devstack/UsbDeviceGateway.hpp"

#include <plist/plist.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "net/UsbmuxPacket.hpp"

namespace brivel::tools {

namespace {

// The daemon's end of a tunnel may be non-blocking (it shares its file status with the daemon's
// own socket): a full socket is waited out, not taken for an end.
bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL);
        // A non-blocking end reports EAGAIN when its buffer is full; poll with no timeout waits
        // until it drains, and EINTR is simply retried.
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            pollfd writable{fd, POLLOUT, 0};
            ::poll(&writable, 1, -1);
            continue;
        }
        // Zero bytes or any other error ends the write, and the caller treats the peer as gone.
        if (written <= 0) return false;
        data += written;
        size -= std::size_t(written);
    }
    return true;
}

bool readAll(int fd, std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t got = ::read(fd, data, size);
        // A read of 0 means the peer closed, so a viewer that hangs up mid-header yields false and
        // never a partial request.
        if (got <= 0) return false;
        data += got;
        size -= std::size_t(got);
    }
    return true;
}

// The daemon's answer to Connect: a Result whose "Number" 0 means connected.
Bytes resultPacket(std::int64_t number) {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "MessageType", plist_new_string("Result"));
    plist_dict_set_item(dict, "Number", plist_new_uint(std::uint64_t(number)));
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(dict, &xml, &length);
    plist_free(dict);
    Bytes packet(usbmux::kHeaderSize);
    // Each of the four 32-bit fields is stored least-significant byte first; the first is the
    // whole packet's length, for example kHeaderSize + 300 for 300 bytes of XML.
    const std::uint32_t header[4] = {std::uint32_t(usbmux::kHeaderSize + length), 1, 8, usbmux::kConnectTag};
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 4; ++b) packet[std::size_t(i * 4 + b)] = std::uint8_t(header[i] >> (8 * b));
    packet.insert(packet.end(), xml, xml + length);
    std::free(xml);  // this libplist has no plist_mem_free; its XML text comes from malloc
    return packet;
}

// Copies both ways until one side ends.
void splice(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    std::uint8_t buffer[1 << 16];
    while (::poll(fds, 2, -1) > 0) {
        for (int i = 0; i < 2; ++i) {
            // Hang-up and error are read too, so the read returns 0 or fails and ends the splice
            // instead of poll waking again and again.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            // A non-blocking tunnel can report readable and still give EAGAIN; that side is
            // skipped for this round.
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            // Bytes read from side i go to the other side, 1 - i.
            if (got <= 0 || !writeAll(fds[1 - i].fd, buffer, std::size_t(got))) return;
        }
    }
}

}  // namespace

UsbDeviceGateway::UsbDeviceGateway(test::FakeUsbmuxd& daemon, std::string socketPath)
    : daemon_(daemon), path_(std::move(socketPath)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating NUL, hence the >=.
    if (path_.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path_);
    std::strcpy(address.sun_path, path_.c_str());
    ::unlink(path_.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0)
        throw std::runtime_error("cannot listen on " + path_ + ": " + std::strerror(errno));
    acceptor_ = std::thread([this] { acceptLoop(); });
}

UsbDeviceGateway::~UsbDeviceGateway() {
    // stopping_ is set before the shutdown so that accept4's failure ends the loop instead of
    // being retried.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        // shutdown rather than close: each viewer thread still owns its descriptor and closes it
        // itself, while shutdown only wakes its blocked read or poll.
        for (int fd : openSockets_) ::shutdown(fd, SHUT_RDWR);
    }
    // viewers_ is read without the lock because the acceptor has been joined and nothing appends
    // any more.
    for (auto& thread : viewers_) thread.join();
    ::close(listener_);
    ::unlink(path_.c_str());
}

void UsbDeviceGateway::acceptLoop() {
    while (!stopping_) {
        const int viewer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (viewer < 0) {
            if (stopping_) return;
            continue;
        }
        std::lock_guard lock(mutex_);
        openSockets_.push_back(viewer);
        // The socket and its thread are recorded under one lock, so the destructor sees each
        // viewer in both lists.
        viewers_.emplace_back([this, viewer] { serve(viewer); });
    }
}

void UsbDeviceGateway::serve(int viewer) {
    std::uint8_t header[usbmux::kHeaderSize];
    std::optional<usbmux::Message> request;
    if (readAll(viewer, header, sizeof header)) {
        if (auto length = usbmux::payloadLength(header)) {
            Bytes payload(*length);
            if (readAll(viewer, payload.data(), payload.size())) request = usbmux::decodePayload(payload);
        }
    }
    // Anything other than a Connect carrying a deviceID is closed without an answer.
    if (!request || request->messageType != "Connect" || !request->deviceID) {
        std::lock_guard lock(mutex_);
        std::erase(openSockets_, viewer);
        ::close(viewer);
        return;
    }
    const std::int64_t device = *request->deviceID;
    std::cout << "USB device " << device << ": attached for a viewer" << std::endl;
    // Device 3, for example, is attached as "dev-device-3".
    daemon_.attach(device, "dev-device-" + std::to_string(device));
    auto tunnel = daemon_.takeTunnel(std::chrono::seconds(10));
    const Bytes reply = resultPacket(tunnel ? 0 : 3);
    // If writing the success reply fails, the splice is skipped and the tunnel is still closed and
    // the device detached.
    if (tunnel && writeAll(viewer, reply.data(), reply.size())) {
        splice(viewer, *tunnel);
    } else if (!tunnel) {
        writeAll(viewer, reply.data(), reply.size());
        std::cout << "USB device " << device << ": the host opened no tunnel" << std::endl;
    }
    if (tunnel) {
        // The daemon may hold its own descriptor of the tunnel: shut the socket itself down so
        // the host sees the device go.
        ::shutdown(*tunnel, SHUT_RDWR);
        ::close(*tunnel);
    }
    {
        std::lock_guard lock(mutex_);
        std::erase(openSockets_, viewer);
        ::close(viewer);
    }
    // The detach comes only after the viewer socket is closed.
    daemon_.detach(device);
    std::cout << "USB device " << device << ": detached" << std::endl;
}

}  // namespace brivel::tools
