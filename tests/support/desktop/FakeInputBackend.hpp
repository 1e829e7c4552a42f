/*
 * Declares a recording input backend whose single Event type is wide enough for every kind of
 * call. Members a kind does not use stay at their defaults, so tests can compare whole events. The
 * double-click interval asked by the code under test is a plain field a test can change.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/InputBackend.hpp"

namespace brivel::test {

// Records every event the injector posts, in order, with all the fields an event carries.
class FakeInputBackend final : public InputBackend {
public:
    enum class Kind { move, button, scroll, key, modifier, text };
    // This member order fixes the order that designated initializers in the .cpp must use.
    struct Event {
        Kind kind = Kind::move;
        std::optional<Point> at = std::nullopt;
        Drag drag = Drag::none;
        int button = 0;
        bool down = false;
        int clickCount = 0;
        std::uint64_t flags = 0;
        std::int32_t dy = 0, dx = 0;
        int scrollPhase = 0, momentumPhase = 0;
        std::uint16_t code = 0;
        std::u16string text = {};
    };

    void movePointer(Point at, Drag drag, std::uint64_t flags) override;
    void button(int number, bool down, std::optional<Point> at, int clickCount, std::uint64_t flags) override;
    void scroll(std::int32_t dy, std::int32_t dx, int scrollPhase, int momentumPhase, std::uint64_t flags) override;
    void key(std::uint16_t code, bool down, std::uint64_t flags) override;
    void modifierKey(std::uint16_t code, bool down, std::uint64_t flags) override;
    void typeText(const std::u16string& text) override;
    // Reads doubleClick on every call, so a test may change it between calls.
    double doubleClickInterval() const override { return doubleClick; }

    // Returns the events recorded so far and forgets them.
    std::vector<Event> take();

    // Public, so a test may inspect or clear it directly as well as through take().
    std::vector<Event> events;
    double doubleClick = 0.5;

private:
    void record(Event event);
};

}  // namespace brivel::test
