#pragma once

// The input format of fuzz_channel, shared by the harness and the seed generator:
//   [stage] then operations of [op][length, 2 bytes little-endian][bytes]
// The stage byte (modulo 3) says how far the handshake gets before the operations run.

#include <cstdint>

#include "base/Bytes.hpp"

namespace brivel::fuzzing {

enum class ChannelStage : std::uint8_t {
    start = 0,       // the host has sent its hello and waits for the viewer's
    confirming = 1,  // the viewer's hello is in; the host waits for its sealed confirm
    ready = 2,       // the handshake is complete
};

enum class ChannelOp : std::uint8_t {
    raw = 0,       // deliver the bytes as they are
    sealed = 1,    // seal the bytes as the viewer's next record (raw while the harness has no keys)
    sealedAt = 2,  // the first 8 bytes are a big-endian counter; seal the rest under it
    wait = 3,      // let the clock run for (first byte / 10) seconds
};

// Builds one fuzz_channel input.
class ChannelInput {
public:
    explicit ChannelInput(ChannelStage stage) { bytes_.push_back(std::uint8_t(stage)); }

    ChannelInput& op(ChannelOp op, ByteView bytes) {
        bytes_.push_back(std::uint8_t(op));
        bytes_.push_back(std::uint8_t(bytes.size()));
        bytes_.push_back(std::uint8_t(bytes.size() >> 8));
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    ChannelInput& raw(ByteView bytes) { return op(ChannelOp::raw, bytes); }
    ChannelInput& sealed(ByteView plaintext) { return op(ChannelOp::sealed, plaintext); }
    ChannelInput& sealedAt(std::uint64_t counter, ByteView plaintext) {
        Bytes body;
        appendBE64(body, counter);
        body.insert(body.end(), plaintext.begin(), plaintext.end());
        return op(ChannelOp::sealedAt, body);
    }
    ChannelInput& wait(double seconds) {
        const Bytes tenths{std::uint8_t(seconds * 10)};
        return op(ChannelOp::wait, tenths);
    }

    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

}  // namespace brivel::fuzzing
