/*
 * Serves a pointer position and image that a test sets, under one mutex shared by the test's and
 * the caller's threads. setImage() and reportChange() raise the change count a caller polls, while
 * pointer moves do not. Each location or image read is counted.
 */
#include "support/desktop/FakeCursorSource.hpp"

namespace brivel::test {

std::optional<Point> FakeCursorSource::pointerLocation() {
    std::lock_guard lock(mutex_);
    ++pointerReads_;
    return pointer_;
}

std::optional<CursorBitmap> FakeCursorSource::currentImage() {
    std::lock_guard lock(mutex_);
    ++imageReads_;
    return image_;
}

std::uint64_t FakeCursorSource::changeCount() {
    std::lock_guard lock(mutex_);
    return changes_;
}

void FakeCursorSource::setPointer(std::optional<Point> location) {
    std::lock_guard lock(mutex_);
    pointer_ = location;
}

void FakeCursorSource::setImage(std::optional<CursorBitmap> image) {
    std::lock_guard lock(mutex_);
    image_ = std::move(image);
    ++changes_;
}

void FakeCursorSource::reportChange() {
    std::lock_guard lock(mutex_);
    ++changes_;
}

int FakeCursorSource::imageReads() const {
    std::lock_guard lock(mutex_);
    return imageReads_;
}

int FakeCursorSource::pointerReads() const {
    std::lock_guard lock(mutex_);
    return pointerReads_;
}

// Pixels run row after row, four bytes each, high byte first. For example, 0x11223344 gives bytes
// 0x11, 0x22, 0x33, 0x44, so R, G, B, A. A zero or negative size gives no pixel bytes.
CursorBitmap FakeCursorSource::solid(int width, int height, double hotX, double hotY, std::uint32_t rgba) {
    CursorBitmap bitmap{width, height, hotX, hotY, {}};
    for (int i = 0; i < width * height; ++i)
        for (int shift = 24; shift >= 0; shift -= 8) bitmap.rgba.push_back(std::uint8_t(rgba >> shift));
    return bitmap;
}

}  // namespace brivel::test
