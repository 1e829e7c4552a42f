#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/Locked.hpp"
#include "base/Queue.hpp"
#include "net/Wire.hpp"
#include "platform/Displays.hpp"
#include "platform/InputBackend.hpp"

namespace brivel {

// Turns the viewer's pointer, scroll, key and text messages into local input on the captured
// display. Positions arrive as fractions of that display (0..1 on each axis). Every operation
// runs on the session's queue, one at a time; lastInjected() and recentInjected() may be read
// from any queue.
//
// Pointer events find the display in a copy of the monitor list, taken at creation and again
// on the given queue after every layout change, so that no event waits for the display server.
// Without an input backend (a server that takes no synthetic input) nothing is posted, as a
// system discards events from a program it does not trust; the injector's state moves all the
// same.
class InputInjector {
public:
    static constexpr std::uint64_t kShift = 0x20000, kControl = 0x40000, kOption = 0x80000, kCommand = 0x100000,
                                   kFunction = 0x800000, kNumericPad = 0x200000;
    // Hardware arrow keys report themselves as keypad and Fn keys.
    static constexpr std::uint64_t kArrowFlags = kNumericPad | kFunction;
    static constexpr std::uint16_t kReturnKey = 36;
    static constexpr double kDoubleClickDistance = 8.0;
    static constexpr int kMostClicks = 3;
    static constexpr size_t kTextChunkUnits = 16;
    static constexpr size_t kInjectedTrail = 64;

    struct Injected {
        Point location;  // root pixels
        double time = 0;  // on the injector's clock (monotonic seconds)
        bool operator==(const Injected&) const = default;
    };

    InputInjector(std::shared_ptr<Displays> displays, std::shared_ptr<InputBackend> backend, QueuePtr queue,
                  std::function<double()> clock = monotonicSeconds);
    ~InputInjector();
    InputInjector(const InputInjector&) = delete;
    InputInjector& operator=(const InputInjector&) = delete;

    void setDisplayID(std::uint32_t id) { displayID_ = id; }
    std::uint32_t displayID() const { return displayID_; }

    void move(double x, double y);
    void button(PointerButton button, bool down, double x, double y);
    void scroll(double dx, double dy, ScrollPhase phase);
    void key(std::uint16_t code, bool down, std::uint64_t flags);
    void type(const std::string& text);  // UTF-8
    void releaseAll();

    std::uint64_t heldFlags() const { return heldFlags_; }
    // The monitors as the last layout change left them; any queue.
    std::vector<DisplayDescription> displays() const;
    // The last pointer position this injector produced, as one whole record.
    std::optional<Injected> lastInjected() const;
    // The last kInjectedTrail pointer positions it produced, oldest first, read as one whole. The
    // desktop applies a posted event a moment later, so for that moment it still shows an earlier
    // one of them; each is recorded just before its event is posted.
    std::vector<Injected> recentInjected() const;

    // The modifier flag of a modifier key's code, 0 for other keys.
    static std::uint64_t modifierFlag(std::uint16_t code);
    // A scroll distance as a whole wheel value: rounded half away from zero, then held inside
    // the signed 32-bit range (NaN counts as no distance).
    static std::int32_t wheelValue(double distance);
    // A normalised coordinate inside 0..1 (NaN counts as 0).
    static double clampUnit(double value);

private:
    struct Click {
        double time = 0;
        PointerButton button = PointerButton::left;
        Point location;
        int count = 1;
    };

    // The monitor list, refreshed from the queue of the layout-change observer while the
    // injector reads it on its own. Every refresh draws a ticket before it asks the server, and
    // a list never replaces one drawn after it: a refresh that asked earlier cannot win.
    struct Layout {
        std::atomic<std::uint64_t> tickets{0};
        Locked<std::pair<std::uint64_t, std::vector<DisplayDescription>>> displays;
        void refresh(Displays& source);
    };

    std::optional<Point> point(double x, double y);
    void releaseButton(PointerButton button);
    void releaseModifier(std::uint16_t code);
    void typeLine(const std::u16string& line);
    void noteInjected(Point location, double time);

    std::shared_ptr<Displays> displays_;
    std::shared_ptr<InputBackend> backend_;
    std::shared_ptr<Layout> layout_;
    Displays::ObserverID layoutObserver_ = 0;
    std::function<double()> clock_;
    std::atomic<std::uint32_t> displayID_;
    std::set<std::uint16_t> heldKeys_;
    std::set<PointerButton> buttonsDown_;
    std::uint64_t heldFlags_ = 0;
    std::set<std::uint16_t> heldModifierKeys_;
    std::optional<Click> lastClick_;
    Locked<std::deque<Injected>> injected_;  // oldest first
};

}  // namespace brivel
