#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/Bytes.hpp"

// The link frame every secure channel speaks on every transport:
//   N (4 bytes, big-endian) = 1 + payload length | kind (1 byte) | payload (N - 1 bytes)
// and the layout of a sealed record inside a frame of kind `sealed`:
//   counter (8 bytes, big-endian) | ChaCha20-Poly1305 ciphertext | 16-byte tag
namespace brivel {

enum class FrameKind : std::uint8_t {
    hostHello = 0x10,
    viewerHello = 0x11,
    pairingOffer = 0x12,
    reject = 0x13,
    sealed = 0x20,
};

// Nothing for a byte that names no kind.
std::optional<FrameKind> frameKindFromByte(std::uint8_t byte);

inline constexpr std::size_t kFrameLengthSize = 4;
inline constexpr std::size_t kFrameHeaderSize = kFrameLengthSize + 1;  // length and kind

// Largest N accepted before the handshake completes, and after it. They bound what a peer can
// make the receiver buffer.
inline constexpr std::uint32_t kHandshakeFrameLimit = 16383;
inline constexpr std::uint32_t kRecordFrameLimit = 63'999'999;

inline constexpr std::size_t kCounterSize = 8;
inline constexpr std::size_t kRecordTagSize = 16;
inline constexpr std::size_t kRecordOverhead = kCounterSize + kRecordTagSize;        // body - plaintext
inline constexpr std::size_t kSealedFrameOverhead = kFrameHeaderSize + kRecordOverhead;  // frame - plaintext
// Where the plaintext (then the ciphertext) sits in a sealed frame.
inline constexpr std::size_t kSealedPlaintextOffset = kFrameHeaderSize + kCounterSize;

// Whether a received length N may be buffered; decided on the four length bytes alone.
constexpr bool frameLengthAccepted(std::uint32_t length, bool ready) {
    if (length == 0) return false;
    return length <= (ready ? kRecordFrameLimit : kHandshakeFrameLimit);
}

// Whether a payload of this size can be framed at all: N must fit its 32 bits.
constexpr bool payloadFitsFrame(std::size_t payloadSize) {
    return payloadSize < std::numeric_limits<std::uint32_t>::max();
}
// Whether a plaintext of this size can travel as one sealed frame.
constexpr bool plaintextFitsRecord(std::size_t plaintextSize) {
    return plaintextSize <= std::numeric_limits<std::uint32_t>::max() - 1 - kRecordOverhead;
}

// A whole frame in one buffer; the caller checked payloadFitsFrame.
Bytes makeFrame(FrameKind kind, ByteView payload);

// A 12-byte ChaCha20-Poly1305 nonce: four zero bytes, then the record counter big-endian.
std::array<std::uint8_t, 12> recordNonce(std::uint64_t counter);

}  // namespace brivel
