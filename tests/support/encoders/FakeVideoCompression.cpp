/*
 * Fakes a video encoder. open records every attempt and, for a codec in available, returns a
 * session that shares the fake and knows its index in opened. Each encode is logged first. It then
 * either fails, while the failingEncodes countdown lasts, or yields one tiny slice NAL unit, which
 * on key frames comes after the codec's parameter sets. isKeyPictureUnit reads the NAL type back
 * out of such slices.
 */
#include "support/encoders/FakeVideoCompression.hpp"

namespace brivel::fake {

namespace {

class FakeSession final : public VideoCompressionSession {
public:
    FakeSession(std::shared_ptr<FakeVideoCompression> owner, int index, CompressionSettings settings)
        : owner_(std::move(owner)), index_(index), settings_(settings) {}

    std::optional<CompressedFrame> encode(const PixelBuffer& picture, std::uint64_t ptsMicros, bool force) override {
        owner_->encodes.push_back({index_, picture.width(), picture.height(), ptsMicros, force});
        if (owner_->failingEncodes > 0) {
            --owner_->failingEncodes;
            return std::nullopt;
        }
        // A failed encode does not advance the picture count. The first picture is always key.
        // With an interval of 3, pictures 0, 3 and 6 are key on their own, and forced pictures are
        // key too unless ignoreForcedKeyframes is set.
        const int number = pictures_++;
        const bool natural = owner_->naturalKeyframeInterval > 0 && number % owner_->naturalKeyframeInterval == 0;
        const bool key = number == 0 || natural || (force && !owner_->ignoreForcedKeyframes);
        CompressedFrame out;
        out.keyframe = key;
        if (key) {
            out.nalUnits = settings_.codec == CompressionCodec::h264 ? owner_->h264ParameterSets : owner_->hevcParameterSets;
        }
        out.nalUnits.push_back(slice(key, number));
        return out;
    }

    bool setBitrate(int bitsPerSecond) override {
        if (!owner_->liveBitrate) return false;
        owner_->bitrateChanges.push_back(bitsPerSecond);
        return true;
    }

private:
    Bytes slice(bool key, int number) const {
        const auto n = std::uint8_t(number);
        // In H.264, header 0x65 is type 5, an IDR slice, and 0x41 is type 1, a non-IDR slice. In
        // HEVC the first byte holds the type shifted left by one. The last byte is the picture
        // number modulo 256.
        if (settings_.codec == CompressionCodec::h264) return {std::uint8_t(key ? 0x65 : 0x41), 0x88, n};
        return {std::uint8_t(key ? 19 << 1 : 1 << 1), 0x01, n};  // IDR_W_RADL or TRAIL_R
    }

    std::shared_ptr<FakeVideoCompression> owner_;
    int index_;
    CompressionSettings settings_;
    int pictures_ = 0;
};

}  // namespace

std::unique_ptr<VideoCompressionSession> FakeVideoCompression::open(const CompressionSettings& settings) {
    attempts.push_back(settings);
    if (!available.contains(settings.codec)) return nullptr;
    opened.push_back(settings);
    return std::make_unique<FakeSession>(shared_from_this(), int(opened.size()) - 1, settings);
}

bool FakeVideoCompression::isKeyPictureUnit(CompressionCodec codec, const Bytes& unit) {
    if (unit.empty()) return false;
    if (codec == CompressionCodec::h264) return (unit[0] & 0x1f) == 5;
    // The HEVC type sits in bits 1 to 6 of the first byte, and 19 matches the key slices this fake
    // writes. The H.264 type is the low five bits.
    return ((unit[0] >> 1) & 0x3f) == 19;
}

}  // namespace brivel::fake
