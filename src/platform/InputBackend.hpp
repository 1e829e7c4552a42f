#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Displays.hpp"

namespace brivel {

// Posts synthetic input as if a local mouse and keyboard were used. Key codes are the Apple
// virtual key codes of a US layout; modifier flags use the same bit values as the viewer
// (Shift 0x20000, Control 0x40000, Option 0x80000, Command 0x100000, Fn 0x800000). Mouse button
// numbers: 0 left, 1 right, 2 middle. Called from one queue at a time.
class InputBackend {
public:
    enum class Drag { none, left, right };

    virtual ~InputBackend() = default;

    virtual void movePointer(Point at, Drag drag, std::uint64_t flags) = 0;
    // `at` none: where the pointer is now. clickCount 0: a plain release that carries no count.
    virtual void button(int number, bool down, std::optional<Point> at, int clickCount, std::uint64_t flags) = 0;
    // Pixel distances (vertical first); scrollPhase 0 none, 1 began, 2 changed, 4 ended;
    // momentumPhase 0 none, 2 continue, 3 end.
    virtual void scroll(std::int32_t dy, std::int32_t dx, int scrollPhase, int momentumPhase, std::uint64_t flags) = 0;
    virtual void key(std::uint16_t code, bool down, std::uint64_t flags) = 0;
    // A modifier key went down or up; flags are the modifiers held afterwards.
    virtual void modifierKey(std::uint16_t code, bool down, std::uint64_t flags) = 0;
    // Types a short piece of text literally (at most 16 UTF-16 units, no line feeds), ignoring
    // held modifiers.
    virtual void typeText(const std::u16string& text) = 0;
    // The longest pause between two presses that still counts as a double click, in seconds.
    virtual double doubleClickInterval() const = 0;
};

}  // namespace brivel
