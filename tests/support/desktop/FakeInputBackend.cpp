#include "support/desktop/FakeInputBackend.hpp"

#include <utility>

namespace brivel::test {

void FakeInputBackend::movePointer(Point at, Drag drag, std::uint64_t flags) {
    Event e;
    e.kind = Kind::move;
    e.at = at;
    e.drag = drag;
    e.flags = flags;
    events.push_back(e);
}

void FakeInputBackend::button(int number, bool down, std::optional<Point> at, int clickCount, std::uint64_t flags) {
    Event e;
    e.kind = Kind::button;
    e.button = number;
    e.down = down;
    e.at = at;
    e.clickCount = clickCount;
    e.flags = flags;
    events.push_back(e);
}

void FakeInputBackend::scroll(std::int32_t dy, std::int32_t dx, int scrollPhase, int momentumPhase, std::uint64_t flags) {
    Event e;
    e.kind = Kind::scroll;
    e.dy = dy;
    e.dx = dx;
    e.scrollPhase = scrollPhase;
    e.momentumPhase = momentumPhase;
    e.flags = flags;
    events.push_back(e);
}

void FakeInputBackend::key(std::uint16_t code, bool down, std::uint64_t flags) {
    Event e;
    e.kind = Kind::key;
    e.code = code;
    e.down = down;
    e.flags = flags;
    events.push_back(e);
}

void FakeInputBackend::modifierKey(std::uint16_t code, bool down, std::uint64_t flags) {
    Event e;
    e.kind = Kind::modifier;
    e.code = code;
    e.down = down;
    e.flags = flags;
    events.push_back(e);
}

void FakeInputBackend::typeText(const std::u16string& text) {
    Event e;
    e.kind = Kind::text;
    e.text = text;
    events.push_back(e);
}

std::vector<FakeInputBackend::Event> FakeInputBackend::take() { return std::exchange(events, {}); }

}  // namespace brivel::test
