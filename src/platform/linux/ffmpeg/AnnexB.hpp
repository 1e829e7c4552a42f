#pragma once

#include <vector>

#include "base/Bytes.hpp"

namespace brivel {

// Splits an Annex B byte stream (NAL units behind 00 00 01 or 00 00 00 01 start codes) into its
// NAL units, without start codes. Bytes before the first start code are not a NAL unit.
std::vector<Bytes> splitAnnexB(ByteView stream);

}  // namespace brivel
