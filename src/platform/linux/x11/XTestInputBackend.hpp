#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/Queue.hpp"
#include "platform/InputBackend.hpp"

namespace brivel {

// Posts input through the XTEST extension, in X11 root pixels. Keys go through the Apple key
// table; text through the keys of the current layout, or through the key codes the layout leaves
// without a symbol, lent to the characters it lacks. Pixel scroll distances become wheel notches.
//
// Events are posted in call order by a thread of the backend's own ("brivel.input"), so the
// caller never waits for the X server. That thread also waits where typing needs it: X clients
// translate a key event with the keyboard map as it is when they read the event, so a lent key
// code keeps its character until every client had time to read its last press. A code is lent
// again only when all are lent, the least recently used first, once the server has delivered
// that code's last press (a round trip) and kSpareKeyRestSeconds have passed since.
class XTestInputBackend final : public InputBackend {
public:
    static constexpr double kPixelsPerNotch = 40;
    static constexpr int kMostNotchesPerEvent = 20;
    static constexpr double kSpareKeyRestSeconds = 0.1;
    // Text waiting to be typed beyond this many UTF-16 units is dropped: a viewer that sends text
    // faster than it can be typed must not grow the backlog without bound.
    static constexpr size_t kMostPendingTextUnits = 8192;

    // None, with a readable reason in `error`, without a server or XTEST.
    static std::shared_ptr<XTestInputBackend> create(std::string& error);
    // Lets go of every button and key it holds and gives the lent key codes back, and returns
    // once the server has that; text still waiting is not typed.
    ~XTestInputBackend() override;

    void movePointer(Point at, Drag drag, std::uint64_t flags) override;
    void button(int number, bool down, std::optional<Point> at, int clickCount, std::uint64_t flags) override;
    void scroll(std::int32_t dy, std::int32_t dx, int scrollPhase, int momentumPhase, std::uint64_t flags) override;
    void key(std::uint16_t code, bool down, std::uint64_t flags) override;
    void modifierKey(std::uint16_t code, bool down, std::uint64_t flags) override;
    void typeText(const std::u16string& text) override;
    double doubleClickInterval() const override { return 0.4; }

    struct Impl;

private:
    explicit XTestInputBackend(std::shared_ptr<Impl> impl);
    void post(std::function<void(Impl&)> work);

    std::shared_ptr<Impl> impl_;
    QueuePtr thread_;
    // Set by a drop, cleared once the backlog is down to half: one log line per flood.
    std::atomic<bool> droppingText_{false};
};

}  // namespace brivel
