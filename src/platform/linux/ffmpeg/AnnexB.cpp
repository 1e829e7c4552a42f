#include "platform/linux/ffmpeg/AnnexB.hpp"

namespace brivel {

namespace {

// Index of the next 00 00 01 at or after `from`, or the stream's size when there is none.
size_t findStartCode(ByteView stream, size_t from) {
    for (size_t i = from; i + 3 <= stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) return i;
    }
    return stream.size();
}

}  // namespace

std::vector<Bytes> splitAnnexB(ByteView stream) {
    std::vector<Bytes> units;
    size_t code = findStartCode(stream, 0);
    while (code < stream.size()) {
        const size_t begin = code + 3;
        code = findStartCode(stream, begin);
        // A NAL unit never ends in a zero byte: trailing zeros are the next four-byte start
        // code's first byte or stream padding.
        size_t end = code;
        while (end > begin && stream[end - 1] == 0) --end;
        if (end > begin) units.emplace_back(stream.begin() + begin, stream.begin() + end);
    }
    return units;
}

}  // namespace brivel
