/*
 * Paints four solid quadrants over the main display of the test X server and checks decoded frames
 * of that display against them. show() opens one window per quadrant in the order that colourAt()
 * indexes kQuadrants. mismatch() samples a decoded 4:2:0 picture at fixed points inside each
 * quadrant. At each point it converts the colour that colourAt() gives into the limited-range
 * BT.709 YUV an encoder should return, then compares each component against a tolerance.
 */
#include "ScreenPattern.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/linux/x11/X11Displays.hpp"

namespace brivel::e2e {

namespace {

// Top left, top right, bottom left, bottom right: far apart in luma and in chroma.
constexpr std::array<std::uint32_t, 4> kQuadrants = {0xE02020, 0x20C040, 0x2040E0, 0xF0F0F0};

struct Yuv {
    int y = 0, u = 0, v = 0;
};

// What an encoder fed BT.709 limited-range YUV should give back for a full-range RGB colour.
Yuv bt709Limited(std::uint32_t rgb) {
    // Splits 0xRRGGBB into channels scaled to 0..1.
    const double r = double((rgb >> 16) & 0xFF) / 255, g = double((rgb >> 8) & 0xFF) / 255, b = double(rgb & 0xFF) / 255;
    const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    // For white, r = g = b = 1, so luma is 1 and the result is Y = 16 + 219 = 235 with U = V =
    // 128; black gives Y = 16 with U = V = 128.
    return {int(std::lround(16 + 219 * luma)), int(std::lround(128 + 224 * (b - luma) / 1.8556)),
            int(std::lround(128 + 224 * (r - luma) / 1.5748))};
}

Yuv sample(const media::Picture& picture, double x, double y) {
    // The clamp keeps x = 1.0 on the last pixel; otherwise x = 0.1 of 1920 is pixel 192.
    const int px = std::min(picture.width - 1, int(x * picture.width));
    const int py = std::min(picture.height - 1, int(y * picture.height));
    // The chroma planes are half size in each direction, rounded up: a width of 1921 gives 961
    // chroma columns. Pixel (192, 108) reads chroma row 54, column 96.
    const int chromaWidth = (picture.width + 1) / 2;
    const std::size_t chroma = std::size_t(py / 2) * std::size_t(chromaWidth) + std::size_t(px / 2);
    return {picture.y[std::size_t(py) * std::size_t(picture.width) + std::size_t(px)], picture.u[chroma],
            picture.v[chroma]};
}

}  // namespace

std::optional<std::string> ScreenPattern::show() {
    if (!x_.connected()) return std::string("cannot connect to the X server");
    std::string error;
    auto displays = X11Displays::create(error);
    if (!displays) return "no displays: " + error;
    const auto main = displays->mainDisplay();
    if (!main) return std::string("the X server has no main display");
    const Rect& bounds = main->bounds;
    // For a width of 1921, halfWidth is 960 and the right-hand windows get 961.
    const int halfWidth = int(bounds.width) / 2, halfHeight = int(bounds.height) / 2;
    for (int quadrant = 0; quadrant < 4; ++quadrant) {
        // Quadrant 0 is top left, 1 top right, 2 bottom left and 3 bottom right, matching the
        // index that colourAt() computes.
        const int column = quadrant % 2, row = quadrant / 2;
        // The right and bottom halves take the odd pixel, so nothing of the desktop shows.
        x_.openWindow(int(bounds.x) + column * halfWidth, int(bounds.y) + row * halfHeight,
                      column ? int(bounds.width) - halfWidth : halfWidth,
                      row ? int(bounds.height) - halfHeight : halfHeight, kQuadrants[std::size_t(quadrant)]);
    }
    x_.sync();
    return std::nullopt;
}

std::uint32_t ScreenPattern::colourAt(double x, double y) {
    // Adds 1 for the right half and 2 for the bottom half: (0.6, 0.1) gives index 1, the top
    // right.
    return kQuadrants[std::size_t((x < 0.5 ? 0 : 1) + (y < 0.5 ? 0 : 2))];
}

std::optional<std::string> ScreenPattern::mismatch(const media::Picture& picture, int tolerance) {
    if (picture.width <= 0 || picture.height <= 0) return std::string("an empty picture");
    // The expected values below are only valid for this signalling, so any other signalling is
    // rejected instead of compared.
    if (!picture.bt709 || !picture.limitedRange) return std::string("the stream is not signalled BT.709 limited range");
    // Inside every quadrant, away from its edges where chroma is shared with the neighbour.
    static constexpr std::array<std::pair<double, double>, 5> kOffsets = {
        {{0.1, 0.1}, {0.25, 0.25}, {0.4, 0.4}, {0.1, 0.4}, {0.4, 0.1}}};
    // Four quadrants times five offsets gives 20 sample points, each at least 0.1 of the display
    // away from any quadrant edge.
    for (double qx : {0.0, 0.5}) {
        for (double qy : {0.0, 0.5}) {
            for (const auto& [dx, dy] : kOffsets) {
                const double x = qx + dx, y = qy + dy;
                const Yuv want = bt709Limited(colourAt(x, y));
                const Yuv got = sample(picture, x, y);
                // The first point that is out of tolerance in any one component ends the check.
                if (std::abs(got.y - want.y) > tolerance || std::abs(got.u - want.u) > tolerance ||
                    std::abs(got.v - want.v) > tolerance) {
                    // snprintf cuts the message at 199 characters if it is longer.
                    char text[200];
                    std::snprintf(text, sizeof text, "at %.2f,%.2f of %dx%d: YUV %d,%d,%d where %d,%d,%d was drawn", x, y,
                                  picture.width, picture.height, got.y, got.u, got.v, want.y, want.u, want.v);
                    return std::string(text);
                }
            }
        }
    }
    return std::nullopt;
}

}  // namespace brivel::e2e
