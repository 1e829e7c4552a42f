/*
 * Builds the viewer's end of each transport as a byte link. For the LAN it makes a blocking TCP
 * connect on the viewer's Asio queue, for a relay a WebSocket link, and for USB a link over a
 * usbmuxd tunnel file descriptor. LAN and USB failures come back as a sentence in the variant
 * instead of a link, while the relay link is only constructed here.
 */
#include "viewer/ViewerLinks.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/AsioQueue.hpp"
#include "net/FDLink.hpp"
#include "net/NWLinkAsio.hpp"
#include "net/Relay.hpp"
#include "net/USBMuxWatcher.hpp"
#include "net/WebSocketLink.hpp"

namespace brivel::tools {

namespace asio = boost::asio;

QueuePtr makeViewerQueue() { return std::make_shared<AsioQueue>("brivel.viewer"); }

LinkOrError connectLan(const QueuePtr& queue, const std::string& host, std::uint16_t port) {
    // The socket has to be created on the AsioQueue's io_context, so any other kind of queue is
    // refused before resolving.
    auto* asioQueue = dynamic_cast<AsioQueue*>(queue.get());
    if (!asioQueue) return std::string("the LAN link needs an Asio queue");
    // Resolving and connecting block the caller, before the link exists; the connected socket
    // then belongs to the queue's io_context like an accepted one.
    boost::system::error_code error;
    asio::ip::tcp::resolver resolver(asioQueue->context());
    auto endpoints = resolver.resolve(host, std::to_string(port), error);
    if (error) return "cannot resolve " + host + ": " + error.message();
    asio::ip::tcp::socket socket(asioQueue->context());
    // asio::connect tries each resolved endpoint in turn and leaves error set only if every one of
    // them fails.
    asio::connect(socket, endpoints, error);
    if (error) return "cannot connect to " + host + ":" + std::to_string(port) + ": " + error.message();
    return ByteLinkPtr(makeNWLink(std::move(socket), TransportKind::lan));
}

ByteLinkPtr relayLink(const std::string& baseURL, ByteView pairingKey) {
    return std::make_shared<WebSocketLink>(relayRequest(baseURL, "viewer", pairingKey));
}

LinkOrError connectUsbmux(const std::string& socketPath, std::uint32_t deviceID, std::uint16_t port) {
    auto fd = USBMuxWatcher::tunnel(socketPath, deviceID, port);
    if (!fd) return "usbmuxd at " + socketPath + " gave no tunnel to device " + std::to_string(deviceID);
    return ByteLinkPtr(std::make_shared<FDLink>(*fd, TransportKind::usb));
}

}  // namespace brivel::tools
