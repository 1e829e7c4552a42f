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
class CursorReporter {
public:
    static constexpr double kInterval = 1.0 / 30;
    static constexpr int kImageEvery = 3;        // ticks: about 10 image checks a second
    static constexpr double kLeastMove = 0.5;    // points; smaller moves are not reported
    static constexpr double kEdgeMargin = 1.0;   // points beyond the display still reported, unclamped
    static constexpr double kEchoSeconds = 0.4;  // the viewer's own moves are not echoed for this long
    static constexpr double kEchoDistance = 3.0;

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

    std::shared_ptr<CursorSource> source_;
    Session session_;
    int ticks_ = 0;
    std::optional<Point> lastPosition_;  // the last position that passed the movement test
    std::optional<Bytes> lastPNG_;       // the last image sent
    // The source's change count when the image was last read: while it stays, so does the image.
    std::optional<std::uint64_t> readAtChange_;
};

}  // namespace brivel
