/*
 * Sets the Constrained High flags in a High-profile H.264 sequence parameter set and leaves every
 * other NAL unit unchanged.
 */
#include "platform/linux/ffmpeg/H264Constraints.hpp"

namespace brivel {

namespace {

constexpr std::uint8_t kSequenceParameterSet = 7;
constexpr std::uint8_t kProfileHigh = 100;
constexpr std::uint8_t kConstraintSet4 = 0x08, kConstraintSet5 = 0x04;

}  // namespace

bool markConstrainedHigh(Bytes& nalUnit) {
    // NAL header, profile_idc, the constraint flags, level_idc.
    if (nalUnit.size() < 4 || (nalUnit[0] & 0x1f) != kSequenceParameterSet || nalUnit[1] != kProfileHigh) return false;
    // OR keeps constraint_set0 to 3 and the reserved bits as the encoder wrote them.
    nalUnit[2] |= kConstraintSet4 | kConstraintSet5;
    return true;
}

}  // namespace brivel
