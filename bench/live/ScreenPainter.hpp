#pragma once

#include <cstdint>
#include <string>

struct xcb_connection_t;

namespace brivel::bench {

// Draws on the X display the host captures: a window over the top-left `width` x `height` of
// the screen showing a busy page (coloured blocks and lines of text-like runs) that can scroll,
// and flat rectangles whose colour the benchmark flips to time the path to the viewer, and a
// picture of noise that changes all over at every step, which no encoder can compress much.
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
    // Covers the whole window with a new picture of noise: a window-sized piece of a noise
    // field twice as wide and as tall, from a random place. Consecutive pieces lie far apart, so
    // an encoder's motion search finds nothing in the frame before. `seed` restarts the field
    // and the sequence of places, so two runs draw the same pictures in the same order.
    void noise(std::uint32_t seed);
    void noise();

private:
    void drawPage(int top);
    void drawNoiseField(std::uint32_t seed);
    void fillRects(std::uint32_t drawable, std::uint32_t rgb, const void* rects, std::size_t count);
    void sync();

    xcb_connection_t* connection_ = nullptr;
    std::uint32_t window_ = 0, page_ = 0, gc_ = 0;
    std::uint32_t noise_ = 0;  // the noise field, made on first use
    int width_ = 0, height_ = 0;
    int offset_ = 0;
    std::uint64_t noiseState_ = 0;
    int noiseX_ = 0, noiseY_ = 0;  // where the last piece of noise came from
};

}  // namespace brivel::bench
