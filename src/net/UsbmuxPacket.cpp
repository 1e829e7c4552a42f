/*
 * Builds and reads usbmuxd packets. Requests are libplist dictionaries serialised to XML behind
 * the 16-byte little-endian header. Received payloads are parsed into a Message that keeps only
 * the keys the watcher uses, each with its expected type. PacketReader cuts a byte stream into
 * payloads using payloadLength, the same length check the blocking reply read applies. Every
 * parsed or built plist tree is held by PlistPtr, so each return path frees it.
 */
#include "net/UsbmuxPacket.hpp"

#include <plist/plist.h>

#include <cstring>
#include <memory>

namespace brivel::usbmux {

namespace {

// This is the second header field of every packet.
constexpr std::uint32_t kProtocolVersion = 1;
constexpr std::uint32_t kPlistMessage = 8;

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

void appendLE32(Bytes& out, std::uint32_t value) {
    // Low byte first: 0x01020304 goes out as 04 03 02 01.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(std::uint8_t(value >> shift));
}

PlistPtr requestDictionary(const char* messageType) {
    PlistPtr dict(plist_new_dict());
    plist_dict_set_item(dict.get(), "MessageType", plist_new_string(messageType));
    plist_dict_set_item(dict.get(), "ClientVersionString", plist_new_string("brivel-1"));
    plist_dict_set_item(dict.get(), "ProgName", plist_new_string("Brivel"));
    return dict;
}

Bytes packet(plist_t dict, std::uint32_t tag) {
    Bytes payload;
    char* xml = nullptr;
    std::uint32_t length = 0;
    // The XML text is copied into payload and the library's buffer freed immediately after.
    plist_to_xml(dict, &xml, &length);
    if (xml) {
        payload.assign(xml, xml + length);
        plist_to_xml_free(xml);
    }
    // A dictionary that cannot be written goes out with an empty payload.
    Bytes out;
    out.reserve(kHeaderSize + payload.size());
    // The first field is the whole packet length including the header: a 300-byte payload gives
    // 316.
    appendLE32(out, std::uint32_t(kHeaderSize + payload.size()));
    appendLE32(out, kProtocolVersion);
    appendLE32(out, kPlistMessage);
    appendLE32(out, tag);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::optional<std::string> stringItem(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    // The XML parser lets a NUL byte into a string, keeps only what comes before it and reports
    // the whole length; the library's copying getter then asserts and aborts the process. Such a
    // damaged string counts as missing, like a value of the wrong type.
    std::uint64_t length = 0;
    const char* value = plist_get_string_ptr(node, &length);
    if (!value || std::strlen(value) != length) return std::nullopt;
    return std::string(value, std::size_t(length));
}

std::optional<std::int64_t> integerItem(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    // Only unsigned-integer nodes count; a DeviceID or Number of any other type is treated as
    // absent.
    if (!node || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
    std::uint64_t value = 0;
    plist_get_uint_val(node, &value);
    return std::int64_t(value);
}

}  // namespace

Bytes listenPacket() {
    auto dict = requestDictionary("Listen");
    return packet(dict.get(), kListenTag);
}

Bytes connectPacket(std::int64_t deviceID, std::uint16_t port) {
    auto dict = requestDictionary("Connect");
    plist_dict_set_item(dict.get(), "DeviceID", plist_new_uint(std::uint64_t(deviceID)));
    const std::uint16_t swapped = std::uint16_t((port & 0xff) << 8 | port >> 8);
    plist_dict_set_item(dict.get(), "PortNumber", plist_new_uint(swapped));
    return packet(dict.get(), kConnectTag);
}

std::optional<Message> decodePayload(ByteView payload) {
    // Empty and oversized payloads are refused before parsing, so libplist never sees more than
    // kMaxPacketLength bytes.
    if (payload.empty() || payload.size() > kMaxPacketLength) return std::nullopt;
    plist_t root = nullptr;
    plist_from_xml(reinterpret_cast<const char*>(payload.data()), std::uint32_t(payload.size()), &root);
    // The tree is owned at once, so it is freed on every return below, including the one for a
    // non-dictionary root.
    PlistPtr owner(root);
    if (!root || plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
    Message message;
    message.messageType = stringItem(root, "MessageType");
    message.deviceID = integerItem(root, "DeviceID");
    message.number = integerItem(root, "Number");
    plist_t properties = plist_dict_get_item(root, "Properties");
    // A Properties value of another type leaves hasProperties false and both property fields
    // empty, and the watcher then ignores the Attached message.
    if (properties && plist_get_node_type(properties) == PLIST_DICT) {
        message.hasProperties = true;
        message.connectionType = stringItem(properties, "ConnectionType");
        message.serialNumber = stringItem(properties, "SerialNumber");
    }
    return message;
}

std::optional<std::size_t> payloadLength(const std::uint8_t* header) {
    const std::uint32_t length = readLE32(header);
    // Example: a header announcing 16 gives a 0-byte payload; 15 or 1048577 gives nothing.
    if (length < kHeaderSize || length > kMaxPacketLength) return std::nullopt;
    return length - kHeaderSize;
}

void PacketReader::append(ByteView bytes) {
    // Reclaim consumed space before growing.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<Bytes> PacketReader::next() {
    if (buffered() < kHeaderSize) return std::nullopt;
    const std::uint8_t* header = buffer_.data() + start_;
    const auto length = payloadLength(header);
    // With a bad length there is no way to find the next packet boundary, so everything buffered
    // goes.
    if (!length) {
        buffer_.clear();
        start_ = 0;
        return std::nullopt;
    }
    // A partial packet stays buffered with start_ unchanged, and the same header is read again on
    // the next call.
    if (buffered() < kHeaderSize + *length) return std::nullopt;
    const auto* payload = header + kHeaderSize;
    Bytes result(payload, payload + *length);
    start_ += kHeaderSize + *length;
    // Fully consumed, so the buffer is reset and its capacity reused from the front.
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    return result;
}

}  // namespace brivel::usbmux
