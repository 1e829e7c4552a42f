// The usbmuxd Listen stream as the daemon (or anything on its socket) may send it: arbitrary
// bytes, cut into arbitrary reads, through the packet reader and the property-list decoder.
#include <cstddef>
#include <cstdint>

#include "net/UsbmuxPacket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brivel;
    if (size == 0) return 0;
    // The first byte picks the read size, so packets get split and coalesced every way.
    const std::size_t chunk = std::size_t(data[0]) + 1;
    ByteView stream(data + 1, size - 1);
    usbmux::PacketReader reader;
    while (!stream.empty()) {
        const auto piece = stream.first(std::min(chunk, stream.size()));
        stream = stream.subspan(piece.size());
        reader.append(piece);
        while (auto payload = reader.next()) {
            if (payload->size() > usbmux::kMaxPacketLength) __builtin_trap();
            auto message = usbmux::decodePayload(*payload);
            if (message && message->messageType && message->messageType->empty() && message->deviceID) {
                // Touch every decoded field so nothing is optimised away.
                (void)message->serialNumber;
            }
        }
        if (reader.buffered() > usbmux::kMaxPacketLength + chunk) __builtin_trap();
    }
    if (size >= 17) (void)usbmux::payloadLength(data + 1);
    return 0;
}
