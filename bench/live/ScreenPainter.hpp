#pragma once

#include <cstdint>
#include <string>

struct xcb_connection_t;

namespace brivel::bench {

// Draws on the X display the host captures: a window over the top-left `width` x `height` of
// the screen showing a busy page (coloured blocks and lines of text-like runs) that can scroll,
// and flat rectangles whose colour the benchmark flips to time the path to the viewer.
// Every drawing call returns only once the X server has done it (a round trip after it).
class ScreenPainter {
public:
    ScreenPainter() = default;
    ~ScreenPainter();
    ScreenPainter(const ScreenPainter&) = delete;
    ScreenPainter& operator=(const ScreenPainter&) = delete;

    // Connects to $DISPLAY and shows the page; false (and `error`) when it cannot.
    bool open(int width, int height, std::string& error);

    // Moves the page up by `pixels`, wrapping around.
    void scroll(int pixels);
    // Fills a rectangle in 0xRRGGBB.
    void fill(int x, int y, int width, int height, std::uint32_t rgb);

private:
    void drawPage(int top);
    void fillRects(std::uint32_t drawable, std::uint32_t rgb, const void* rects, std::size_t count);
    void sync();

    xcb_connection_t* connection_ = nullptr;
    std::uint32_t window_ = 0, page_ = 0, gc_ = 0;
    int width_ = 0, height_ = 0;
    int offset_ = 0;
};

}  // namespace brivel::bench
