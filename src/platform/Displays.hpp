#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/Queue.hpp"

namespace brivel {

// A point or rectangle in the global display space: X11 root pixels, origin at the top-left
// corner of the root window, y growing downwards.
struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;

    bool isEmpty() const { return !(width > 0) || !(height > 0); }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    bool operator==(const Rect&) const = default;
};

// One monitor the user sees. The id is the monitor's name atom, stable while the monitor exists
// and shared by capture, input, cursor reports and virtual displays.
struct DisplayDescription {
    std::uint32_t id = 0;
    std::string name;
    Rect bounds;           // in root pixels; width and height are the display's pixel size
    bool primary = false;  // the X server's primary monitor
    int scale = 1;         // pixels per point: 2 for an extra display made at double density

    int pixelWidth() const { return int(bounds.width); }
    int pixelHeight() const { return int(bounds.height); }
    // The size the viewer is told: points, pixels divided by the scale.
    double pointWidth() const { return bounds.width / scale; }
    double pointHeight() const { return bounds.height / scale; }
    bool operator==(const DisplayDescription&) const = default;
};

// The main display among a list: the primary monitor, else the one whose top-left corner is the
// root origin, else the first; none for an empty list.
inline std::optional<DisplayDescription> mainDisplayOf(const std::vector<DisplayDescription>& list) {
    for (const auto& display : list)
        if (display.primary) return display;
    for (const auto& display : list)
        if (display.bounds.x == 0 && display.bounds.y == 0) return display;
    if (list.empty()) return std::nullopt;
    return list.front();
}

// Where a new display goes: right of every display there is, its top level with the main
// display's top. It then overlaps none of them.
inline Point placeBesideOthers(const std::vector<DisplayDescription>& list) {
    Point origin;
    for (const auto& display : list) origin.x = std::max(origin.x, display.bounds.maxX());
    if (auto main = mainDisplayOf(list)) origin.y = main->bounds.y;
    return origin;
}

// An extra display this program makes for a viewer and keeps until it removes it.
struct VirtualDisplayRequest {
    std::string name;            // what the user sees, e.g. "Pat's iPad (Mirrova)"
    std::uint32_t serial = 0;    // tells apart displays that share a name
    int width = 0, height = 0;   // pixels
    int scale = 1;               // pixels per point
    double pixelsPerInch = 0;
};

// The displays of the desktop and where the pointer is. Callable from any thread.
class Displays {
public:
    virtual ~Displays() = default;

    // The current monitors, in the server's order. Empty when the server cannot be reached.
    virtual std::vector<DisplayDescription> list() = 0;
    virtual std::optional<Point> pointerLocation() = 0;

    std::optional<DisplayDescription> find(std::uint32_t id) {
        for (auto& display : list())
            if (display.id == id) return display;
        return std::nullopt;
    }
    std::optional<DisplayDescription> mainDisplay() { return mainDisplayOf(list()); }
    // 0 when there is no display at all.
    std::uint32_t mainDisplayID() {
        auto main = mainDisplay();
        return main ? main->id : 0;
    }

    // Screen-configuration changes: the observer runs on the given queue after every change of
    // the monitor layout, including monitors this program adds or removes itself.
    using ObserverID = std::uint64_t;
    virtual ObserverID observeChanges(QueuePtr queue, std::function<void()> observer) = 0;
    virtual void removeObserver(ObserverID id) = 0;

    // Adds an extra display at placeBesideOthers(list()), listed under the requested name and
    // scale, or removes one this program added. Both tell the observers once the server has the
    // new layout. A server without room or means for it refuses: no id, an error text.
    struct AddResult {
        std::uint32_t id = 0;
        std::string error;  // empty on success
    };
    virtual AddResult addVirtualDisplay(const VirtualDisplayRequest& request) = 0;
    virtual bool removeVirtualDisplay(std::uint32_t id) = 0;
    // Removes every extra display this program added, for a program that ends without ending
    // its sessions: the desktop would otherwise keep a display nobody shows.
    virtual void removeVirtualDisplays() = 0;
};

}  // namespace brivel
