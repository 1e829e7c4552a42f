#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "base/Bytes.hpp"
#include "base/Queue.hpp"
#include "net/ByteLink.hpp"

namespace brivel::tools {

// The viewer's end of each transport, as a byte link ready for a viewer-role channel. A failure
// comes back as a sentence instead of a link.
using LinkOrError = std::variant<ByteLinkPtr, std::string>;

// A TCP connection to a host's LAN listener. `queue` must be an AsioQueue (makeViewerQueue): the
// socket completes on its thread.
LinkOrError connectLan(const QueuePtr& queue, const std::string& host, std::uint16_t port);

// The viewer's socket to a relay: the base URL, then "viewer" and the room of the pairing key.
// It opens when the channel starts the link.
ByteLinkPtr relayLink(const std::string& baseURL, ByteView pairingKey);

// A tunnel through usbmuxd's socket to `port` on a device.
LinkOrError connectUsbmux(const std::string& socketPath, std::uint32_t deviceID, std::uint16_t port);

// The serial queue every viewer link, channel and recorder runs on.
QueuePtr makeViewerQueue();

}  // namespace brivel::tools
