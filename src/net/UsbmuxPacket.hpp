#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/Bytes.hpp"

namespace brivel::usbmux {

// The usbmuxd wire format: a 16-byte header of little-endian UInt32s (whole length, version 1,
// message type 8 = property list, tag) followed by an XML property list whose root is a
// dictionary.
constexpr std::size_t kHeaderSize = 16;
// No daemon message comes near this; a larger length is a malformed packet, never an allocation.
constexpr std::uint32_t kMaxPacketLength = 1024 * 1024;

constexpr std::uint32_t kListenTag = 1;
constexpr std::uint32_t kConnectTag = 2;
constexpr std::uint16_t kDevicePort = 47621;

inline std::uint32_t readLE32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

Bytes listenPacket();
// The daemon expects the port in network byte order read as a little-endian integer: its two
// bytes swapped (47621 becomes 1466).
Bytes connectPacket(std::int64_t deviceID, std::uint16_t port);

// The keys this host reads from a daemon message, each present only with the type it expects.
struct Message {
    std::optional<std::string> messageType;
    std::optional<std::int64_t> deviceID;
    bool hasProperties = false;  // "Properties" is a dictionary
    std::optional<std::string> connectionType;
    std::optional<std::string> serialNumber;
    std::optional<std::int64_t> number;
};

// Nothing unless the payload is an XML property list whose root is a dictionary.
std::optional<Message> decodePayload(ByteView payload);

// Cuts the Listen connection's byte stream into packet payloads. A length below 16 or above the
// bound throws away everything buffered; parsing resumes with the next bytes that arrive.
class PacketReader {
public:
    void append(ByteView bytes);
    // The next whole packet's payload, or nothing until more bytes arrive.
    std::optional<Bytes> next();
    std::size_t buffered() const { return buffer_.size() - start_; }

private:
    Bytes buffer_;
    std::size_t start_ = 0;
};

// For a blocking reply read: the payload length a header announces, or nothing when malformed.
std::optional<std::size_t> payloadLength(const std::uint8_t* header);

}  // namespace brivel::usbmux
