/*
 * Turns each injected input call into one Event appended to a public list, which a test reads and
 * empties with take(). Nothing here locks events.
 */
#include "support/desktop/FakeInputBackend.hpp"

#include <utility>

namespace brivel::test {

// Each call is one event; fields a call does not carry keep their defaults.
void FakeInputBackend::movePointer(Point at, Drag drag, std::uint64_t flags) {
    record({.kind = Kind::move, .at = at, .drag = drag, .flags = flags});
}

void FakeInputBackend::button(int number, bool down, std::optional<Point> at, int clickCount, std::uint64_t flags) {
    // at may be empty, so a button event can carry no position.
    record({.kind = Kind::button, .at = at, .button = number, .down = down, .clickCount = clickCount, .flags = flags});
}

void FakeInputBackend::scroll(std::int32_t dy, std::int32_t dx, int scrollPhase, int momentumPhase, std::uint64_t flags) {
    // Designated initializers must follow Event's member order, which is why flags comes before dy
    // here.
    record({.kind = Kind::scroll,
            .flags = flags,
            .dy = dy,
            .dx = dx,
            .scrollPhase = scrollPhase,
            .momentumPhase = momentumPhase});
}

void FakeInputBackend::key(std::uint16_t code, bool down, std::uint64_t flags) {
    // code comes after flags for the same reason. Key and modifier events differ only in kind.
    record({.kind = Kind::key, .down = down, .flags = flags, .code = code});
}

void FakeInputBackend::modifierKey(std::uint16_t code, bool down, std::uint64_t flags) {
    record({.kind = Kind::modifier, .down = down, .flags = flags, .code = code});
}

void FakeInputBackend::typeText(const std::u16string& text) { record({.kind = Kind::text, .text = text}); }

void FakeInputBackend::record(Event event) { events.push_back(std::move(event)); }

// The list is moved out and events left empty, so a second take() right after returns nothing.
std::vector<FakeInputBackend::Event> FakeInputBackend::take() { return std::exchange(events, {}); }

}  // namespace brivel::test
