#include "ui/overlay/OverlayGeometry.hpp"

#include <algorithm>
#include <cmath>

namespace brivel::ui::overlay {

std::optional<DisplayDescription> borderMonitor(const std::vector<DisplayDescription>& monitors,
                                                std::uint32_t displayID) {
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
    if (right <= left || bottom <= top) return monitor;
    return {left, top, right - left, bottom - top};
}

Point pillOrigin(const Rect& frame, double width, double height, int slot) {
    return {std::round(frame.x + frame.width / 2 - width / 2), frame.y + 10 + (height + 8) * slot};
}

}  // namespace brivel::ui::overlay
