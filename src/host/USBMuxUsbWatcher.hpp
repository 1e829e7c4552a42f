#pragma once

#include <memory>

#include "host/UsbWatcher.hpp"
#include "net/USBMuxWatcher.hpp"

namespace brivel {

// The usbmuxd watcher as the host controller sees it: a device count and tunnel links.
class USBMuxUsbWatcher final : public UsbWatcher, public std::enable_shared_from_this<USBMuxUsbWatcher> {
public:
    explicit USBMuxUsbWatcher(std::shared_ptr<USBMuxWatcher> watcher) : watcher_(std::move(watcher)) {}

    void start() override;

private:
    std::shared_ptr<USBMuxWatcher> watcher_;
};

}  // namespace brivel
