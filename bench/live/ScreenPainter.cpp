#include "live/ScreenPainter.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

namespace brivel::bench {

ScreenPainter::~ScreenPainter() {
    if (connection_) xcb_disconnect(connection_);
}

bool ScreenPainter::open(int width, int height, std::string& error) {
    connection_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection_)) {
        error = "cannot connect to the X display (DISPLAY)";
        return false;
    }
    width_ = width;
    height_ = height;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    if (screen->root_depth != 24) {
        error = "the X screen is not 24-bit TrueColor";
        return false;
    }
    // The page twice, one under the other, so a scroll is one copy from a moving offset.
    page_ = xcb_generate_id(connection_);
    xcb_create_pixmap(connection_, screen->root_depth, page_, screen->root, std::uint16_t(width), std::uint16_t(2 * height));
    gc_ = xcb_generate_id(connection_);
    const std::uint32_t noExposures[] = {0};
    xcb_create_gc(connection_, gc_, page_, XCB_GC_GRAPHICS_EXPOSURES, noExposures);
    drawPage(0);
    drawPage(height);

    window_ = xcb_generate_id(connection_);
    const std::uint32_t values[] = {screen->black_pixel, 1};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, std::uint16_t(width),
                      std::uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(connection_, window_);
    const std::uint32_t top[] = {XCB_STACK_MODE_ABOVE};
    xcb_configure_window(connection_, window_, XCB_CONFIG_WINDOW_STACK_MODE, top);
    scroll(0);
    return !xcb_connection_has_error(connection_);
}

// A light page with lines of dark runs (text), a few coloured blocks (pictures) and a grey
// sidebar: enough detail that a scroll costs the encoder what a real page would.
void ScreenPainter::drawPage(int top) {
    std::mt19937 random(7);
    std::vector<xcb_rectangle_t> rects{{0, std::int16_t(top), std::uint16_t(width_), std::uint16_t(height_)}};
    fillRects(page_, 0xf4f4f0, rects.data(), rects.size());
    rects = {{0, std::int16_t(top), 240, std::uint16_t(height_)}};
    fillRects(page_, 0xd8dce4, rects.data(), rects.size());

    rects.clear();
    for (int line = 20; line + 12 < height_; line += 22) {
        for (int x = 270 + int(random() % 40); x < width_ - 80;) {
            const int word = 4 + int(random() % 60);
            rects.push_back({std::int16_t(x), std::int16_t(top + line), std::uint16_t(word), 11});
            x += word + 6;
            if (random() % 9 == 0) break;  // a short line ends the paragraph
        }
    }
    fillRects(page_, 0x2a2a30, rects.data(), rects.size());

    for (int block = 0; block < 14; ++block) {
        const xcb_rectangle_t rect{std::int16_t(300 + random() % std::uint32_t(width_ - 700)),
                                   std::int16_t(top + int(random() % std::uint32_t(height_ - 300))),
                                   std::uint16_t(120 + random() % 360), std::uint16_t(60 + random() % 220)};
        fillRects(page_, std::uint32_t(random() & 0xffffff), &rect, 1);
    }
}

void ScreenPainter::fillRects(std::uint32_t drawable, std::uint32_t rgb, const void* rects, std::size_t count) {
    const std::uint32_t colour[] = {rgb};
    xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, colour);
    const auto* all = static_cast<const xcb_rectangle_t*>(rects);
    constexpr std::size_t kPerRequest = 4096;  // well inside the core protocol's request size
    for (std::size_t at = 0; at < count; at += kPerRequest)
        xcb_poly_fill_rectangle(connection_, drawable, gc_, std::uint32_t(std::min(kPerRequest, count - at)), all + at);
}

void ScreenPainter::scroll(int pixels) {
    offset_ = ((offset_ + pixels) % height_ + height_) % height_;
    xcb_copy_area(connection_, page_, window_, gc_, 0, std::int16_t(offset_), 0, 0, std::uint16_t(width_),
                  std::uint16_t(height_));
    sync();
}

void ScreenPainter::fill(int x, int y, int width, int height, std::uint32_t rgb) {
    const xcb_rectangle_t rect{std::int16_t(x), std::int16_t(y), std::uint16_t(width), std::uint16_t(height)};
    fillRects(window_, rgb, &rect, 1);
    sync();
}

void ScreenPainter::sync() {
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

}  // namespace brivel::bench
