#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "platform/AudioCompression.hpp"

namespace brivel::fake {

// An AAC backend that turns every 1024 output-rate frames it is given into one packet holding
// that packet's running number (two bytes, big-endian). Tests choose whether converters open
// and read what was asked of them.
class FakeAudioCompression : public AudioCompression, public std::enable_shared_from_this<FakeAudioCompression> {
public:
    // Script.
    bool failOpen = false;
    Bytes cookie{0x03, 0x19, 0x00, 0x00, 0x00};

    // Record.
    std::vector<std::pair<int, int>> opened;  // (rate, channels) of each converter made
    std::vector<std::size_t> pulls;           // maxPackets of every pull
    std::vector<std::size_t> pushedFrames;    // input frames of every push

    std::unique_ptr<AacConverter> open(int inputRate, int inputChannels, const AacSettings& output) override;

    static int packetNumber(const Bytes& packet) { return packet.size() == 2 ? packet[0] << 8 | packet[1] : -1; }

private:
    int nextPacket_ = 0;
    friend class FakeAacConverter;
};

}  // namespace brivel::fake
