#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/usbmux/FakeUsbmuxd.hpp"

namespace brivel::tools {

// Plays the USB devices for brivel-viewer. The host's usbmuxd is the fake one; a viewer asks for
// a device the way a usbmuxd client does (a Connect packet to this gateway's own socket), the
// gateway attaches that device to the fake daemon, waits for the host's tunnel to it, answers
// "connected", and then carries the bytes between the viewer and the tunnel until either ends.
// The device is detached again when the viewer goes, so the host stops reconnecting.
class UsbDeviceGateway {
public:
    UsbDeviceGateway(test::FakeUsbmuxd& daemon, std::string socketPath);
    ~UsbDeviceGateway();
    UsbDeviceGateway(const UsbDeviceGateway&) = delete;
    UsbDeviceGateway& operator=(const UsbDeviceGateway&) = delete;

    const std::string& path() const { return path_; }

private:
    void acceptLoop();
    void serve(int viewer);

    test::FakeUsbmuxd& daemon_;
    std::string path_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> viewers_;
    std::vector<int> openSockets_;  // woken by shutdown() when the gateway goes
};

}  // namespace brivel::tools
