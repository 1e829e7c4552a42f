#pragma once

#include "base/Bytes.hpp"

namespace brivel {

// Marks the sequence parameter set of a High-profile stream as Constrained High: it sets
// constraint_set4_flag (frame macroblocks only) and constraint_set5_flag (no B slices), which
// libx264 leaves at 0 whatever it was told. The caller vouches that the stream meets both: the
// encoder is progressive and makes no B-frames. Both flags sit in the byte after profile_idc,
// before any variable-length field, and profile_idc 100 is never zero, so the edit needs no
// bit parsing and cannot make or break an emulation-prevention sequence. Anything but an SPS of
// profile_idc 100 is left as it is (false).
bool markConstrainedHigh(Bytes& nalUnit);

}  // namespace brivel
