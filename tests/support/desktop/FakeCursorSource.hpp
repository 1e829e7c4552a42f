#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/CursorSource.hpp"

namespace brivel::test {

// A pointer that a test moves and reshapes by hand. Every new image counts as a change, as the
// desktop reports one; the reads are counted, so a test can see that a still pointer costs no
// image reads.
class FakeCursorSource final : public CursorSource {
public:
    std::optional<Point> pointerLocation() override;
    std::optional<CursorBitmap> currentImage() override;
    std::uint64_t changeCount() override;

    void setPointer(std::optional<Point> location);
    // A new shown image (none: no pointer image); counts as a change.
    void setImage(std::optional<CursorBitmap> image);
    // The desktop reports a change while the image stays the same (a cursor set again).
    void reportChange();
    int imageReads() const;
    int pointerReads() const;

    // A width x height image of one colour (0xRRGGBBAA) with its hot spot.
    static CursorBitmap solid(int width, int height, double hotX, double hotY, std::uint32_t rgba);

private:
    mutable std::mutex mutex_;
    std::optional<Point> pointer_ = Point{0, 0};
    std::optional<CursorBitmap> image_ = solid(16, 16, 1, 1, 0x000000ff);
    std::uint64_t changes_ = 0;
    int imageReads_ = 0;
    int pointerReads_ = 0;
};

}  // namespace brivel::test
