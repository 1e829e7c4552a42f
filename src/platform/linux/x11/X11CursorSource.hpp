#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/CursorSource.hpp"

namespace brivel {

// The X server's pointer through XFixes: the shown image (GetCursorImage, its premultiplied ARGB
// turned into straight RGBA) and the position (QueryPointer). A thread of its own ("brivel.cursor")
// sleeps on XFixes cursor-change events and only counts them, so a pointer that keeps its shape
// costs nothing; requests go over a second connection, whose replies never wake that thread.
// A pointer made by a program that has exited since is read too (see readRefusedImage).
class X11CursorSource final : public CursorSource {
public:
    // None, with a readable reason in `error`, without a server or XFixes.
    static std::shared_ptr<X11CursorSource> create(std::string& error);
    ~X11CursorSource() override;

    std::optional<Point> pointerLocation() override;
    std::optional<CursorBitmap> currentImage() override;
    std::uint64_t changeCount() override;
    // Blocks until changeCount() has passed `seen`, at most `timeout`; whether it did. For a
    // caller with nothing else to do until the pointer changes.
    bool waitForChange(std::uint64_t seen, std::chrono::milliseconds timeout);

    // Straight-alpha RGBA bytes of XFixes pixels (premultiplied 0xAARRGGBB).
    static std::vector<std::uint8_t> unpremultiply(const std::uint32_t* argb, std::size_t count);

    struct Impl;

private:
    explicit X11CursorSource(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace brivel
