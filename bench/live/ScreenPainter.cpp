/*
 * Draws test pictures on the X display through xcb, keeping the pictures on the server side. The
 * page lives in a pixmap twice the window's height, and the noise in a pixmap twice the window's
 * size in both directions. Each visible change is a copy from one of them into an
 * override-redirect window at the screen's top-left. open() must succeed before any other call,
 * because it creates the connection, the graphics context, the page and the window they all use.
 * Fixed seeds make every run paint the same pixels.
 */
#include "live/ScreenPainter.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

namespace brivel::bench {

namespace {

// splitmix64: fast, and the same numbers for the same seed on every machine.
std::uint64_t nextRandom(std::uint64_t& state) {
    // Advances the state by a fixed odd step and mixes it with two multiply-xorshift rounds. Each
    // call yields 64 bits, and drawNoiseField uses both halves.
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

}  // namespace

// xcb_connect returns a connection object even when it fails, so it is released whenever open was
// called. The server frees the window and pixmaps with the connection.
ScreenPainter::~ScreenPainter() {
    if (connection_) xcb_disconnect(connection_);
}

bool ScreenPainter::open(int width, int height, std::string& error) {
    // Null arguments make xcb read $DISPLAY. A failure shows only through
    // xcb_connection_has_error, never as a null pointer.
    connection_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection_)) {
        error = "cannot connect to the X display (DISPLAY)";
        return false;
    }
    width_ = width;
    height_ = height;
    // Uses the first screen of the setup. Colours are passed as 0xRRGGBB pixel values and images
    // as 32-bit words, which fits only a 24-bit root, so other depths are refused.
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    if (screen->root_depth != 24) {
        error = "the X screen is not 24-bit TrueColor";
        return false;
    }
    // The page twice, one under the other, so a scroll is one copy from a moving offset.
    page_ = xcb_generate_id(connection_);
    // Sizes go out as 16-bit values, so 2 * height must fit: a height of 1080 gives a 2160-row
    // pixmap.
    xcb_create_pixmap(connection_, screen->root_depth, page_, screen->root, std::uint16_t(width), std::uint16_t(2 * height));
    gc_ = xcb_generate_id(connection_);
    const std::uint32_t noExposures[] = {0};
    // With graphics exposures off, copy_area sends no GraphicsExpose or NoExpose events, which
    // would otherwise pile up unread on the connection.
    xcb_create_gc(connection_, gc_, page_, XCB_GC_GRAPHICS_EXPOSURES, noExposures);
    // Both halves are drawn from the same seed and are identical, so a copy starting anywhere in
    // the top half shows a seamless page.
    drawPage(0);
    drawPage(height);

    window_ = xcb_generate_id(connection_);
    // Values follow the order of the mask bits: a black background, then override-redirect on, so
    // the window manager neither frames nor moves the window.
    const std::uint32_t values[] = {screen->black_pixel, 1};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, std::uint16_t(width),
                      std::uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(connection_, window_);
    const std::uint32_t top[] = {XCB_STACK_MODE_ABOVE};
    xcb_configure_window(connection_, window_, XCB_CONFIG_WINDOW_STACK_MODE, top);
    // Paints the page at offset 0 and makes a round trip, so the window shows the page when open
    // returns. The final check catches a connection that broke along the way.
    scroll(0);
    return !xcb_connection_has_error(connection_);
}

// A light page with lines of dark runs (text), a few coloured blocks (pictures) and a grey
// sidebar: enough detail that a scroll costs the encoder what a real page would.
void ScreenPainter::drawPage(int top) {
    // The fixed seed 7 makes the page identical in both halves and across runs.
    std::mt19937 random(7);
    std::vector<xcb_rectangle_t> rects{{0, std::int16_t(top), std::uint16_t(width_), std::uint16_t(height_)}};
    fillRects(page_, 0xf4f4f0, rects.data(), rects.size());
    rects = {{0, std::int16_t(top), 240, std::uint16_t(height_)}};
    fillRects(page_, 0xd8dce4, rects.data(), rects.size());

    rects.clear();
    // Text lines start every 22 px from y = 20 while a 12 px line still fits. Words are 4 to 63 px
    // wide and 11 px tall, with 6 px gaps, starting 270 to 309 px from the left. A line ends 80 px
    // before the right edge, or early with a chance of one in nine after each word.
    for (int line = 20; line + 12 < height_; line += 22) {
        for (int x = 270 + int(random() % 40); x < width_ - 80;) {
            const int word = 4 + int(random() % 60);
            rects.push_back({std::int16_t(x), std::int16_t(top + line), std::uint16_t(word), 11});
            x += word + 6;
            if (random() % 9 == 0) break;  // a short line ends the paragraph
        }
    }
    fillRects(page_, 0x2a2a30, rects.data(), rects.size());

    // Fourteen blocks 120 to 479 by 60 to 279 px in random 24-bit colours. Their places take
    // width_ - 700 and height_ - 300 as moduli, so the window must be wider than 700 and taller
    // than 300.
    for (int block = 0; block < 14; ++block) {
        const xcb_rectangle_t rect{std::int16_t(300 + random() % std::uint32_t(width_ - 700)),
                                   std::int16_t(top + int(random() % std::uint32_t(height_ - 300))),
                                   std::uint16_t(120 + random() % 360), std::uint16_t(60 + random() % 220)};
        fillRects(page_, std::uint32_t(random() & 0xffffff), &rect, 1);
    }
}

// Sets the foreground once, then sends the rectangles in requests of at most 4096. Each
// xcb_rectangle_t is 8 bytes, so a request holds at most 32 KiB. `rects` is untyped so the header
// need not include xcb.
void ScreenPainter::fillRects(std::uint32_t drawable, std::uint32_t rgb, const void* rects, std::size_t count) {
    const std::uint32_t colour[] = {rgb};
    xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, colour);
    const auto* all = static_cast<const xcb_rectangle_t*>(rects);
    constexpr std::size_t kPerRequest = 4096;  // well inside the core protocol's request size
    for (std::size_t at = 0; at < count; at += kPerRequest)
        xcb_poly_fill_rectangle(connection_, drawable, gc_, std::uint32_t(std::min(kPerRequest, count - at)), all + at);
}

void ScreenPainter::scroll(int pixels) {
    // Wraps into 0..height-1 for either sign. With a height of 1000, offset 990 plus 25 gives 15,
    // and 10 minus 25 gives -15, then 985. The window-high copy from that row stays inside the 2 *
    // height pixmap.
    offset_ = ((offset_ + pixels) % height_ + height_) % height_;
    xcb_copy_area(connection_, page_, window_, gc_, 0, std::int16_t(offset_), 0, 0, std::uint16_t(width_),
                  std::uint16_t(height_));
    sync();
}

void ScreenPainter::fill(int x, int y, int width, int height, std::uint32_t rgb) {
    const xcb_rectangle_t rect{std::int16_t(x), std::int16_t(y), std::uint16_t(width), std::uint16_t(height)};
    // Draws straight into the window, not into the page, so the next scroll or noise call covers
    // it.
    fillRects(window_, rgb, &rect, 1);
    sync();
}

void ScreenPainter::drawNoiseField(std::uint32_t seed) {
    const int fieldWidth = 2 * width_, fieldHeight = 2 * height_;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    noise_ = xcb_generate_id(connection_);
    xcb_create_pixmap(connection_, screen->root_depth, noise_, screen->root, std::uint16_t(fieldWidth),
                      std::uint16_t(fieldHeight));
    // Every pixel random in all three components, sent in bands that fit a request of the core
    // protocol (at most 256 KiB) whether or not the server has BIG-REQUESTS.
    const int bandRows = std::max(1, (256 * 1024 - 64) / (fieldWidth * 4));
    std::vector<std::uint32_t> band(std::size_t(fieldWidth) * std::size_t(bandRows));
    // The state runs on from band to band, so the whole field is one sequence from the seed.
    std::uint64_t state = seed;
    for (int top = 0; top < fieldHeight; top += bandRows) {
        const int rows = std::min(bandRows, fieldHeight - top);
        const std::size_t pixels = std::size_t(fieldWidth) * std::size_t(rows);
        // Two pixels per 64-bit draw, with the top byte of each masked off. An odd pixel count
        // takes one more draw for the last pixel.
        for (std::size_t i = 0; i + 1 < pixels; i += 2) {
            const std::uint64_t bits = nextRandom(state);
            band[i] = std::uint32_t(bits) & 0xffffff;
            band[i + 1] = std::uint32_t(bits >> 32) & 0xffffff;
        }
        if (pixels % 2) band[pixels - 1] = std::uint32_t(nextRandom(state)) & 0xffffff;
        xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, noise_, gc_, std::uint16_t(fieldWidth),
                      std::uint16_t(rows), 0, std::int16_t(top), 0, screen->root_depth,
                      std::uint32_t(pixels * 4), reinterpret_cast<const std::uint8_t*>(band.data()));
    }
    sync();
}

void ScreenPainter::noise(std::uint32_t seed) {
    // The field is made once, with a fixed seed, whatever `seed` is. `seed` only sets the state
    // the places are drawn from, and the place restarts at 0,0.
    if (!noise_) drawNoiseField(0x6e6f6973);
    noiseState_ = seed;
    noiseX_ = noiseY_ = 0;
    noise();
}

void ScreenPainter::noise() {
    if (!noise_) drawNoiseField(0x6e6f6973);
    // Each piece at least 64 pixels away from the one before along both axes (cyclically),
    // beyond the reach of a real-time encoder's motion search.
    const auto step = [this](int at, int size) {
        const auto span = std::uint64_t(size);
        return int((std::uint64_t(at) + 64 + nextRandom(noiseState_) % (span - 127)) % span);
    };
    noiseX_ = step(noiseX_, width_);
    noiseY_ = step(noiseY_, height_);
    xcb_copy_area(connection_, noise_, window_, gc_, std::int16_t(noiseX_), std::int16_t(noiseY_), 0, 0, std::uint16_t(width_),
                  std::uint16_t(height_));
    sync();
}

void ScreenPainter::sync() {
    // GetInputFocus has a reply, and the server answers requests in order, so the reply arrives
    // only after every earlier request is done. xcb allocates the reply with malloc, hence free.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

}  // namespace brivel::bench
