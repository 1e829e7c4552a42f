/*
 * Adapts the usbmuxd watcher to UsbWatcher, passing on only the device count and each tunnel link.
 */
#include "host/USBMuxUsbWatcher.hpp"

namespace brivel {

void USBMuxUsbWatcher::start() {
    // Weak captures keep the inner watcher's callbacks from holding this adapter alive; once it is
    // gone they do nothing.
    std::weak_ptr<USBMuxUsbWatcher> weak = weak_from_this();
    watcher_->onDevicesChanged = [weak](std::vector<USBMuxWatcher::Device> devices) {
        auto self = weak.lock();
        if (self && self->onDevicesChanged) self->onDevicesChanged(devices.size());
    };
    watcher_->onLink = [weak](std::shared_ptr<FDLink> link, USBMuxWatcher::Device) {
        auto self = weak.lock();
        if (self && self->onLink) self->onLink(std::move(link));
    };
    watcher_->start();
}

}  // namespace brivel
