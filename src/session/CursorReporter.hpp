#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/Bytes.hpp"
#include "net/ControlMessage.hpp"
#include "platform/CursorSource.hpp"
#include "platform/Displays.hpp"
#include "session/InputInjector.hpp"

namespace brivel {

// Tells one viewer where the pointer is on the captured display and what it looks like: the
// captured frames never show it. Runs on the main queue, driven by the session's 1/30 s timer.
//
// A still pointer costs one position query a tick and nothing else: the image is read again
// only after the desktop reported a change (or after a forget), and the display bounds come from
// the session's copy of the monitor list, which only a layout change refreshes.
//
// Positions and distances here are root pixels, as the desktop reports them. The image goes out
// in points, its pixel size and hot spot divided by the captured display's scale, so that a
// viewer drawing a double-density display at its point size draws the pointer at its true size.
class CursorReporter {
public:
    static constexpr double kInterval = 1.0 / 30;
    static constexpr int kImageEvery = 3;        // ticks: about 10 image checks a second
    static constexpr double kLeastMove = 0.5;    // pixels; smaller moves are not reported
    static constexpr double kEdgeMargin = 1.0;   // pixels beyond the display still reported, unclamped
    static constexpr double kEchoSeconds = 0.4;  // the viewer's own moves are not echoed for this long
    static constexpr double kEchoDistance = 3.0; // pixels from one of them

    // What the reporter reads of its session, and how it sends; all called on the main queue.
    struct Session {
        std::function<bool()> paused;
        std::function<std::uint32_t()> displayID;
        std::function<std::vector<DisplayDescription>()> displays;
        // The injector's recent pointer events, read as one whole, and the clock they are stamped on.
        std::function<std::vector<InputInjector::Injected>()> injected;
        std::function<double()> now;
        std::function<void(const ControlMessage&)> send;  // over the current channel, unless ended
    };

    CursorReporter(std::shared_ptr<CursorSource> source, Session session);

    // One timer firing: the position, and after it on every third firing the image.
    void tick();
    void sendPosition();
    void sendImage();

    // The next position report goes out even if the pointer did not move (a display switch).
    void forgetPosition();
    // The next position and image go out even if neither changed (a re-attach).
    void forgetAll();

private:
    bool isEcho(const Point& point) const;
    std::optional<DisplayDescription> capturedDisplay() const;
    int capturedScale() const;

    std::shared_ptr<CursorSource> source_;
    Session session_;
    int ticks_ = 0;
    std::optional<Point> lastPosition_;  // root pixels: the last position that passed the movement test
    // The last image sent, in points: a new scale with the same pixels is a new image to the viewer.
    std::optional<CursorImage> lastImage_;
    // What the image was last read under: the source's change count and the display's scale.
    // While both stay, so does the image.
    struct ReadMark {
        std::uint64_t changes = 0;
        int scale = 1;
        bool operator==(const ReadMark&) const = default;
    };
    std::optional<ReadMark> readAt_;
};

}  // namespace brivel
