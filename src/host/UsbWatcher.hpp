#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "net/ByteLink.hpp"

namespace brivel {

// Finds phones attached by cable and opens a tunnel link to each. Callbacks run on the
// watcher's own queue and are set before start().
class UsbWatcher {
public:
    virtual ~UsbWatcher() = default;
    virtual void start() = 0;

    std::function<void(std::size_t count)> onDevicesChanged;
    std::function<void(ByteLinkPtr link)> onLink;
};

using UsbWatcherPtr = std::shared_ptr<UsbWatcher>;

}  // namespace brivel
