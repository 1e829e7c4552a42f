/*
 * Pure geometry for a session's overlay, all in root pixels. It picks the monitor for the border
 * and for the pill from the display list, clips a monitor to the work area, stacks pills down from
 * the top of a frame, and cuts a monitor's edges into four strips. Nothing here keeps state, and
 * callers convert the results to Qt's logical pixels.
 */
#include "ui/overlay/OverlayGeometry.hpp"

#include <algorithm>
#include <cmath>

namespace brivel::ui::overlay {

std::optional<DisplayDescription> borderMonitor(const std::vector<DisplayDescription>& monitors,
                                                std::uint32_t displayID) {
    // A linear scan, so when two monitors share an id the earlier one is used.
    for (const auto& monitor : monitors)
        if (monitor.id == displayID) return monitor;
    return mainDisplayOf(monitors);
}

std::optional<DisplayDescription> pillMonitor(const std::vector<DisplayDescription>& monitors,
                                              std::uint32_t displayID, bool isVirtual) {
    return isVirtual ? mainDisplayOf(monitors) : borderMonitor(monitors, displayID);
}

Rect visibleFrame(const Rect& monitor, const std::optional<Rect>& workArea) {
    if (!workArea) return monitor;
    const double left = std::max(monitor.x, workArea->x), top = std::max(monitor.y, workArea->y);
    const double right = std::min(monitor.maxX(), workArea->maxX()), bottom = std::min(monitor.maxY(), workArea->maxY());
    // Rectangles that are disjoint or only touch fall back to the whole monitor rather than an
    // empty frame: for a monitor spanning x 0..1920 and a work area spanning 2000..3000, right
    // 1920 is no more than left 2000.
    if (right <= left || bottom <= top) return monitor;
    return {left, top, right - left, bottom - top};
}

Point pillOrigin(const Rect& frame, double width, double height, int slot) {
    // Only x is rounded. For a frame at x 0 and 1920 wide, a 200x32 pill in slot 1 gets x =
    // round(960 - 100) = 860 and y = 10 + 40 = 50.
    return {std::round(frame.x + frame.width / 2 - width / 2), frame.y + 10 + (height + 8) * slot};
}

std::array<Rect, 4> borderEdges(const Rect& monitor, double depth) {
    // A monitor smaller than two strips: they meet in the middle rather than overlap.
    const double across = std::clamp(depth, 0.0, std::floor(monitor.height / 2));
    const double down = std::clamp(depth, 0.0, std::floor(monitor.width / 2));
    const double side = std::max(0.0, monitor.height - 2 * across);
    return {Rect{monitor.x, monitor.y, monitor.width, across},
            Rect{monitor.x, monitor.maxY() - across, monitor.width, across},
            Rect{monitor.x, monitor.y + across, down, side},
            Rect{monitor.maxX() - down, monitor.y + across, down, side}};
}

}  // namespace brivel::ui::overlay
