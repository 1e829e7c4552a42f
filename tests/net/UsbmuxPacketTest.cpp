/*
 * Tests the usbmux framing helpers: the request builders, the plist payload decoder and the
 * streaming `PacketReader`. Packets are built by hand from a 16-byte header of four little-endian
 * words. The tests then check that the code reads them back whole, whether a packet is split,
 * several are joined, or the length is malformed. The decoder tests pin down which payloads count
 * as a message at all, and which keys count as missing.
 */
#include "net/UsbmuxPacket.hpp"

#include <gtest/gtest.h>

namespace brivel::usbmux {
namespace {

// Builds the 16-byte header as four little-endian 32-bit words: the length, the fixed words 1 and
// 8 that the request test also checks, and a zero tag. For example, header(20) begins 20,0,0,0 and
// then 1,0,0,0.
Bytes header(std::uint32_t length) {
    Bytes out;
    for (std::uint32_t value : {length, 1u, 8u, 0u})
        for (int shift = 0; shift < 32; shift += 8) out.push_back(std::uint8_t(value >> shift));
    return out;
}

Bytes packetWithPayload(const std::string& payload) {
    // The length word covers the header too, so the payload "one" gives a length of 19.
    Bytes out = header(std::uint32_t(16 + payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

const std::string kAttached =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
    "<key>MessageType</key><string>Attached</string><key>DeviceID</key><integer>7</integer>"
    "<key>Properties</key><dict><key>ConnectionType</key><string>USB</string>"
    "<key>SerialNumber</key><string>abc</string></dict></dict></plist>";

TEST(UsbmuxPacketTest, RequestsCarryTheHeaderAndTheClientKeys) {
    const Bytes listen = listenPacket();
    ASSERT_GT(listen.size(), kHeaderSize);
    // The length word must equal the whole packet's size, header included, not just the payload
    // size.
    EXPECT_EQ(readLE32(listen.data()), listen.size());
    EXPECT_EQ(readLE32(listen.data() + 4), 1u);
    EXPECT_EQ(readLE32(listen.data() + 8), 8u);
    EXPECT_EQ(readLE32(listen.data() + 12), kListenTag);
    auto message = decodePayload(ByteView(listen).subspan(kHeaderSize));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->messageType, "Listen");
    const std::string text = stringOf(listen);
    EXPECT_NE(text.find("<string>Brivel</string>"), std::string::npos);
    EXPECT_NE(text.find("<string>brivel-1</string>"), std::string::npos);

    const Bytes connect = connectPacket(42, kDevicePort);
    EXPECT_EQ(readLE32(connect.data() + 12), kConnectTag);
    message = decodePayload(ByteView(connect).subspan(kHeaderSize));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->messageType, "Connect");
    EXPECT_EQ(message->deviceID, 42);
    // The port appears in the plist with its two bytes swapped, so the integer written is not the
    // port's plain value, as the assertion's message notes.
    EXPECT_NE(stringOf(connect).find("<integer>1466</integer>"), std::string::npos) << "47621 byte-swapped";
}

TEST(UsbmuxPacketTest, PayloadsDecodeOnlyAsDictionariesWithTypedKeys) {
    auto attached = decodePayload(bytesOf(kAttached));
    ASSERT_TRUE(attached);
    EXPECT_EQ(attached->messageType, "Attached");
    EXPECT_EQ(attached->deviceID, 7);
    EXPECT_TRUE(attached->hasProperties);
    EXPECT_EQ(attached->connectionType, "USB");
    EXPECT_EQ(attached->serialNumber, "abc");

    // Each of these must fail as a whole: an empty payload, text that is not a plist, a root that
    // is an array, and a dictionary cut off after a key.
    const std::vector<std::string> notDictionaries{
        "",
        "not a plist",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>Attached</string></array></plist>",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>MessageType</key>",
    };
    for (const auto& payload : notDictionaries) EXPECT_FALSE(decodePayload(bytesOf(payload))) << payload;

    // A key of the wrong type counts as missing.
    auto wrongTypes = decodePayload(bytesOf(
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>MessageType</key><string>Result</string>"
        "<key>DeviceID</key><string>7</string><key>Number</key><string>0</string>"
        "<key>Properties</key><string>USB</string></dict></plist>"));
    ASSERT_TRUE(wrongTypes);
    EXPECT_FALSE(wrongTypes->deviceID);
    EXPECT_FALSE(wrongTypes->number);
    EXPECT_FALSE(wrongTypes->hasProperties);
}

// libplist's XML parser lets a NUL byte into a string (and keeps only what precedes it); reading
// such a string must not take the process down. It counts as missing, like a mistyped value.
TEST(UsbmuxPacketTest, AStringWithANulByteCountsAsMissing) {
    using namespace std::string_literals;
    // The `s` suffix makes a `std::string` literal, so the embedded NUL bytes are kept. Built from
    // a plain C string, the payload would stop at the first NUL.
    const std::string payload =
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>MessageType</key><string>Atta\0ched</string>"
        "<key>DeviceID</key><integer>7</integer><key>Properties</key><dict><key>ConnectionType</key>"
        "<string>USB</string><key>SerialNumber</key><string>ab\0cd</string></dict></dict></plist>"s;
    auto message = decodePayload(bytesOf(payload));
    ASSERT_TRUE(message);
    EXPECT_FALSE(message->messageType);
    EXPECT_FALSE(message->serialNumber);
    // Only the strings that hold a NUL are dropped; the other keys of the same dictionary still
    // decode.
    EXPECT_EQ(message->connectionType, "USB");
    EXPECT_EQ(message->deviceID, 7);
}

TEST(UsbmuxPacketTest, APacketSplitAnywhereIsReadOnceWhole) {
    const Bytes packet = packetWithPayload(kAttached);
    // The cut runs from 0 to the full size inclusive, so both the empty first part and the empty
    // second part are tried.
    for (std::size_t cut = 0; cut <= packet.size(); ++cut) {
        PacketReader reader;
        reader.append(ByteView(packet).first(cut));
        // At the full size the whole packet is already buffered, so no incomplete read is checked
        // there.
        if (cut < packet.size()) {
            EXPECT_FALSE(reader.next()) << cut;
        }
        reader.append(ByteView(packet).subspan(cut));
        auto payload = reader.next();
        ASSERT_TRUE(payload) << cut;
        EXPECT_EQ(stringOf(*payload), kAttached);
        EXPECT_FALSE(reader.next());
        // After the one packet is read, nothing may stay buffered for a later call.
        EXPECT_EQ(reader.buffered(), 0u);
    }
}

TEST(UsbmuxPacketTest, CoalescedPacketsAreAllRead) {
    Bytes stream = packetWithPayload("one");
    const Bytes second = packetWithPayload("two");
    // A header whose length is 16 carries an empty payload. It must come back as an empty `Bytes`,
    // which is told apart from the `nullopt` that means no packet is ready.
    const Bytes empty = header(16);
    stream.insert(stream.end(), second.begin(), second.end());
    stream.insert(stream.end(), empty.begin(), empty.end());
    PacketReader reader;
    reader.append(stream);
    EXPECT_EQ(reader.next(), std::optional(bytesOf("one")));
    EXPECT_EQ(reader.next(), std::optional(bytesOf("two")));
    EXPECT_EQ(reader.next(), Bytes{});
    EXPECT_FALSE(reader.next());
}

TEST(UsbmuxPacketTest, AMalformedLengthThrowsAwayWhatIsBufferedAndParsingResumes) {
    // Lengths 0, 12 and 15 are below the 16-byte header. The other two are over the limit, up to
    // the largest 32-bit value.
    for (std::uint32_t length : {0u, 12u, 15u, kMaxPacketLength + 1, 0xffffffffu}) {
        SCOPED_TRACE(length);
        PacketReader reader;
        Bytes stream = header(length);
        const Bytes trailing = packetWithPayload("lost");
        stream.insert(stream.end(), trailing.begin(), trailing.end());
        reader.append(stream);
        // The valid "lost" packet after the bad header is thrown away with it, since the reader
        // cannot tell where the stream resumes.
        EXPECT_FALSE(reader.next());
        EXPECT_EQ(reader.buffered(), 0u);
        reader.append(packetWithPayload("next"));
        EXPECT_EQ(reader.next(), std::optional(bytesOf("next")));
    }
    // The reply header of a blocking read is checked the same way.
    EXPECT_FALSE(payloadLength(header(12).data()));
    EXPECT_FALSE(payloadLength(header(kMaxPacketLength + 1).data()));
    // At the limit, the payload length is the packet length minus the 16-byte header.
    EXPECT_EQ(payloadLength(header(kMaxPacketLength).data()), kMaxPacketLength - 16);
}

}  // namespace
}  // namespace brivel::usbmux
