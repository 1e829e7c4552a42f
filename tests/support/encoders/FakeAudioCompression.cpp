/*
 * Fakes an AAC encoder. open records each request and hands out a converter that shares its owner.
 * Each converter counts its input frames and makes a numbered two-byte packet for every 1024
 * output-rate frames they amount to. Packet numbers come from the owner's counter, so they run on
 * across all converters it has opened. push and pull log their arguments in the owner before any
 * check.
 */
#include "support/encoders/FakeAudioCompression.hpp"

#include <algorithm>

namespace brivel::fake {

class FakeAacConverter final : public AacConverter {
public:
    FakeAacConverter(std::shared_ptr<FakeAudioCompression> owner, int rate, int channels, int outputRate)
        : owner_(std::move(owner)), rate_(rate), channels_(channels), outputRate_(outputRate) {}

    bool push(const AudioBuffer& pcm) override {
        owner_->pushedFrames.push_back(pcm.frames());
        if (pcm.sampleRate != rate_ || pcm.channels != channels_) return false;
        inputFrames_ += pcm.frames();
        // Output is recomputed from the running input total, so rounding never piles up. At 48000
        // in and 44100 out, 1024 input frames give 940 output and no packet, 2048 give 1881 and
        // one packet, and the second packet comes at 2230.
        const std::uint64_t outputFrames = inputFrames_ * std::uint64_t(outputRate_) / std::uint64_t(rate_);
        while (outputFrames >= (packetsMade_ + 1) * AacSettings::kFramesPerPacket) {
            const int number = owner_->nextPacket_++;
            waiting_.push_back({std::uint8_t(number >> 8), std::uint8_t(number)});
            ++packetsMade_;
        }
        return true;
    }

    std::vector<Bytes> pull(std::size_t maxPackets) override {
        owner_->pulls.push_back(maxPackets);
        const std::size_t n = std::min(maxPackets, waiting_.size());
        // Hands out the oldest waiting packets first, at most maxPackets of them; zero gives an
        // empty vector.
        std::vector<Bytes> out(waiting_.begin(), waiting_.begin() + std::ptrdiff_t(n));
        waiting_.erase(waiting_.begin(), waiting_.begin() + std::ptrdiff_t(n));
        return out;
    }

    Bytes cookie() const override { return owner_->cookie; }

private:
    std::shared_ptr<FakeAudioCompression> owner_;
    int rate_, channels_, outputRate_;
    std::uint64_t inputFrames_ = 0;
    std::uint64_t packetsMade_ = 0;
    std::vector<Bytes> waiting_;
};

std::unique_ptr<AacConverter> FakeAudioCompression::open(int inputRate, int inputChannels, const AacSettings& output) {
    // Refuses before recording, so opened lists only converters that were actually made.
    if (failOpen || inputRate <= 0 || inputChannels <= 0) return nullptr;
    opened.emplace_back(inputRate, inputChannels);
    return std::make_unique<FakeAacConverter>(shared_from_this(), inputRate, inputChannels, output.sampleRate);
}

}  // namespace brivel::fake
