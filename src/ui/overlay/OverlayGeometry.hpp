#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/Displays.hpp"

namespace brivel::ui {

// Where a session's border and pill go, in root pixels.
namespace overlay {

// The monitor a session's border covers: the one whose id is `displayID`, else the main one
// (mainDisplayOf: the one the host's stacking of pills counts as main). None without any monitor.
std::optional<DisplayDescription> borderMonitor(const std::vector<DisplayDescription>& monitors,
                                                std::uint32_t displayID);
// The monitor a session's pill sits on: the main one for an extra virtual display (its user
// cannot see that one), else the border's.
std::optional<DisplayDescription> pillMonitor(const std::vector<DisplayDescription>& monitors,
                                              std::uint32_t displayID, bool isVirtual);
// The part of `monitor` that panels and docks leave free: the monitor clipped to the window
// manager's work area, or the whole monitor without one (or when they do not meet).
Rect visibleFrame(const Rect& monitor, const std::optional<Rect>& workArea);
// A pill of `width` x `height` at stacking position `slot`: centred across the frame, the first
// 10 pixels below its top, each further one a pill height and 8 pixels lower.
Point pillOrigin(const Rect& frame, double width, double height, int slot);

// How deep into the monitor the border's windows reach: at least the widest the ring gets (the
// line's 4 plus 1.5 times the glow's 10 in rings) and the corners' radius of 10, with room to spare.
constexpr double kEdgeDepth = 32;
// The strips along `monitor`'s edges, each `depth` deep, that the border's windows cover in
// place of one window over the whole monitor: top and bottom across the whole width, left and
// right between them (empty where the monitor is no taller than the two), in that order.
std::array<Rect, 4> borderEdges(const Rect& monitor, double depth = kEdgeDepth);

}  // namespace overlay
}  // namespace brivel::ui
