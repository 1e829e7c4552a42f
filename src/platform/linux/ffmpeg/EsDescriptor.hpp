#pragma once

#include "base/Bytes.hpp"

namespace brivel {

// The MPEG-4 ES descriptor (ISO/IEC 14496-1, the body of an MP4 `esds` box) of an AAC stream:
// decoder config for MPEG-4 audio with the AudioSpecificConfig as its decoder-specific info.
Bytes aacEsDescriptor(ByteView audioSpecificConfig, int averageBitrate, int maxPacketBytes);

}  // namespace brivel
