#pragma once

#include <memory>
#include <set>
#include <vector>

#include "platform/VideoCompression.hpp"

namespace brivel::fake {

// A compression backend that "encodes" into small recognisable NAL units. Tests choose which
// codecs open, whether the rate changes live, the parameter sets, and frames that fail.
class FakeVideoCompression : public VideoCompression, public std::enable_shared_from_this<FakeVideoCompression> {
public:
    struct EncodeCall {
        int session;  // index into `opened` of the session that got the picture
        int width, height;
        std::uint64_t ptsMicros;
        bool forceKeyframe;
    };

    // Script.
    std::set<CompressionCodec> available{CompressionCodec::h264};
    bool liveBitrate = true;
    int failingEncodes = 0;         // the next this many encode calls lose their picture
    bool ignoreForcedKeyframes = false;
    int naturalKeyframeInterval = 0;  // 0: key frames only when forced or first
    std::vector<Bytes> h264ParameterSets{{0x67, 0x42, 0x00, 0x1f}, {0x68, 0xce, 0x38, 0x80}};
    std::vector<Bytes> hevcParameterSets{{0x40, 0x01, 0x0c}, {0x42, 0x01, 0x01}, {0x44, 0x01, 0xc1}};

    // Record.
    std::vector<CompressionSettings> attempts;  // every open, failed or not
    std::vector<CompressionSettings> opened;    // the sessions handed out
    std::vector<EncodeCall> encodes;
    std::vector<int> bitrateChanges;            // accepted live changes

    std::unique_ptr<VideoCompressionSession> open(const CompressionSettings& settings) override;

    // A payload NAL unit as the fake writes it: type byte(s), then the picture's number.
    static bool isKeyPictureUnit(CompressionCodec codec, const Bytes& unit);
};

}  // namespace brivel::fake
