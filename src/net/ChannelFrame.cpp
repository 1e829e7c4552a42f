/*
 * Builds and reads link frames: makeFrame writes the length-and-kind header in front of the
 * payload, frameKindFromByte accepts only the five declared kinds, and recordNonce turns a record
 * counter into a sealed record's nonce.
 */
#include "net/ChannelFrame.hpp"

#include <algorithm>

namespace brivel {

std::optional<FrameKind> frameKindFromByte(std::uint8_t byte) {
    // Any byte casts to FrameKind because its underlying type is std::uint8_t; a value matching no
    // case falls out of the switch to nullopt.
    switch (FrameKind(byte)) {
        case FrameKind::hostHello:
        case FrameKind::viewerHello:
        case FrameKind::pairingOffer:
        case FrameKind::reject:
        case FrameKind::sealed: return FrameKind(byte);
    }
    return std::nullopt;
}

Bytes makeFrame(FrameKind kind, ByteView payload) {
    Bytes frame(kFrameHeaderSize + payload.size());
    // N counts the kind byte too: a 3-byte payload gives N = 4 and an 8-byte frame.
    writeBE32(frame.data(), std::uint32_t(payload.size() + 1));
    frame[kFrameLengthSize] = std::uint8_t(kind);
    std::copy(payload.begin(), payload.end(), frame.begin() + kFrameHeaderSize);
    return frame;
}

std::array<std::uint8_t, 12> recordNonce(std::uint64_t counter) {
    std::array<std::uint8_t, 12> nonce{};
    writeBE64(nonce.data() + 4, counter);
    return nonce;
}

}  // namespace brivel
