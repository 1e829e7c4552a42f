#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Locked.hpp"
#include "base/Queue.hpp"
#include "net/Wire.hpp"
#include "platform/Displays.hpp"
#include "platform/InputBackend.hpp"

namespace brivel {

// Turns the viewer's pointer, scroll, key and text messages into local input on the captured
// display. Positions arrive as fractions of that display (0..1 on each axis). Every operation
// runs on the session's queue, one at a time; lastInjected() may be read from any queue.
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

    InputInjector(std::shared_ptr<Displays> displays, std::shared_ptr<InputBackend> backend,
                  std::function<double()> clock = monotonicSeconds);

    void setDisplayID(std::uint32_t id) { displayID_ = id; }
    std::uint32_t displayID() const { return displayID_; }

    void move(double x, double y);
    void button(PointerButton button, bool down, double x, double y);
    void scroll(double dx, double dy, ScrollPhase phase);
    void key(std::uint16_t code, bool down, std::uint64_t flags);
    void type(const std::string& text);  // UTF-8
    void releaseAll();

    std::uint64_t heldFlags() const { return heldFlags_; }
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

    std::optional<Point> point(double x, double y);
    void releaseButton(PointerButton button);
    void releaseModifier(std::uint16_t code);
    void typeLine(const std::u16string& line);
    void noteInjected(Point location, double time);

    std::shared_ptr<Displays> displays_;
    std::shared_ptr<InputBackend> backend_;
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
