/*
 * Converts viewer input into backend calls on the chosen display, and keeps the state needed to
 * undo it: held keys, held buttons, modifier flags and the last click. Pointer positions are
 * resolved against the Layout copy of the monitor list, which the constructor fills and a
 * display-change observer refreshes on the given queue. When a position matches no display with an
 * area, the event is dropped, except that an up for a held button is still posted. Button and key
 * changes update the held sets before posting, so releaseAll can later post an up for each one
 * still down. Every posted pointer position also goes into a short locked trail that other queues
 * read.
 */
#include "session/InputInjector.hpp"

#include <unicode/unistr.h>

#include <cmath>
#include <limits>
#include <vector>

namespace brivel {

namespace {

int buttonNumber(PointerButton button) { return rawValue(button); }

// Where the server takes no synthetic input: every event goes nowhere.
class DiscardedInput final : public InputBackend {
public:
    void movePointer(Point, Drag, std::uint64_t) override {}
    void button(int, bool, std::optional<Point>, int, std::uint64_t) override {}
    void scroll(std::int32_t, std::int32_t, int, int, std::uint64_t) override {}
    void key(std::uint16_t, bool, std::uint64_t) override {}
    void modifierKey(std::uint16_t, bool, std::uint64_t) override {}
    void typeText(const std::u16string&) override {}
    // button() uses this interval even when nothing is posted, so downs of the same button less
    // than 0.5 s apart still count up as multiple clicks.
    double doubleClickInterval() const override { return 0.5; }
};

}  // namespace

// Example: refreshes A and B draw tickets 1 and 2, and B stores its list first; A's later store
// then sees 1 < 2 and is dropped. The server is asked outside the lock, so readers never wait on
// it.
void InputInjector::Layout::refresh(Displays& source) {
    const std::uint64_t ticket = ++tickets;
    auto list = source.list();
    displays.with([&](std::pair<std::uint64_t, std::vector<DisplayDescription>>& current) {
        if (ticket < current.first) return;
        current = {ticket, std::move(list)};
    });
}

InputInjector::InputInjector(std::shared_ptr<Displays> displays, std::shared_ptr<InputBackend> backend,
                             QueuePtr queue, std::function<double()> clock)
    : displays_(std::move(displays)),
      backend_(backend ? std::move(backend) : std::make_shared<DiscardedInput>()),
      layout_(std::make_shared<Layout>()),
      clock_(std::move(clock)) {
    // Watching starts before the first look, so a change in between is not missed. The
    // observer holds neither the injector nor the displays, which keep it in their table.
    layoutObserver_ = displays_->observeChanges(
        std::move(queue), [layout = std::weak_ptr<Layout>(layout_), source = std::weak_ptr<Displays>(displays_)] {
            auto current = layout.lock();
            auto displays = source.lock();
            if (current && displays) current->refresh(*displays);
        });
    // The first copy is taken directly, and displayID_ starts as that copy's main display, or 0
    // when the copy names none.
    layout_->refresh(*displays_);
    const auto main = mainDisplayOf(this->displays());
    displayID_ = main ? main->id : 0;
}

// The observer's closure holds only weak pointers, so a refresh still queued after the injector
// has gone finds no Layout and does nothing.
InputInjector::~InputInjector() { displays_->removeObserver(layoutObserver_); }

std::vector<DisplayDescription> InputInjector::displays() const {
    // Returns a copy, so the caller uses the list without holding the lock.
    return layout_->displays.with([](const auto& current) { return current.second; });
}

// Codes come in pairs per flag (55 and 54 both give kCommand), and 63 alone gives kFunction. Any
// nonzero result makes key() handle the code as a modifier.
std::uint64_t InputInjector::modifierFlag(std::uint16_t code) {
    switch (code) {
        case 55: case 54: return kCommand;
        case 56: case 60: return kShift;
        case 58: case 61: return kOption;
        case 59: case 62: return kControl;
        case 63: return kFunction;
        default: return 0;
    }
}

// Example: -0.2 gives 0, 1.7 gives 1, and 0.25 stays 0.25.
double InputInjector::clampUnit(double value) {
    if (!(value > 0)) return 0;  // NaN lands here too
    return value > 1 ? 1 : value;
}

// Example: 2.5 gives 3, -2.5 gives -3, and 1e12 gives 2147483647.
std::int32_t InputInjector::wheelValue(double distance) {
    if (std::isnan(distance)) return 0;
    // Clamped while still a double: converting an out-of-range double to an integer is undefined.
    const double rounded = std::round(distance);
    if (rounded >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    if (rounded <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    return std::int32_t(rounded);
}

// Example: with bounds x=100, y=0, 1920 by 1080, the input (0.5, 1.5) clamps y to 1 and gives
// (1060, 1080).
std::optional<Point> InputInjector::point(double x, double y) {
    const std::uint32_t id = displayID_;
    const auto bounds = layout_->displays.with([id](const auto& current) -> std::optional<Rect> {
        for (const auto& display : current.second)
            if (display.id == id) return display.bounds;
        return std::nullopt;
    });
    // A missing display, or one with no area, gives no point.
    if (!bounds || bounds->isEmpty()) return std::nullopt;
    const Rect& b = *bounds;
    return Point{b.x + clampUnit(x) * b.width, b.y + clampUnit(y) * b.height};
}

void InputInjector::move(double x, double y) {
    auto position = point(x, y);
    if (!position) return;
    // A move while the left button is held is posted as a left drag; left wins when both buttons
    // are held.
    auto drag = InputBackend::Drag::none;
    if (buttonsDown_.count(PointerButton::left))
        drag = InputBackend::Drag::left;
    else if (buttonsDown_.count(PointerButton::right))
        drag = InputBackend::Drag::right;
    noteInjected(*position, clock_());
    backend_->movePointer(*position, drag, heldFlags_);
}

void InputInjector::button(PointerButton button, bool down, double x, double y) {
    auto position = point(x, y);
    if (!position) {
        // The display is gone: a button still held must not stay down.
        if (!down && buttonsDown_.count(button)) releaseButton(button);
        return;
    }
    const double now = clock_();
    int count = 1;
    if (down) {
        // Example: with a 0.5 s interval, three left downs 0.2 s apart within 8 px give counts 1,
        // 2 and 3. A fourth down stays at 3. A right down, a late down or a distant down starts
        // again at 1.
        if (lastClick_ && lastClick_->button == button && now - lastClick_->time < backend_->doubleClickInterval() &&
            std::hypot(lastClick_->location.x - position->x, lastClick_->location.y - position->y) < kDoubleClickDistance)
            count = std::min(lastClick_->count + 1, kMostClicks);
        lastClick_ = Click{now, button, *position, count};
        buttonsDown_.insert(button);
    } else {
        // An up repeats the count of the latest down of any button, so both ups of a double click
        // carry 2.
        count = lastClick_ ? lastClick_->count : 1;
        buttonsDown_.erase(button);
    }
    noteInjected(*position, now);
    backend_->button(buttonNumber(button), down, *position, count, heldFlags_);
}

// Pushing the 65th entry drops the oldest, so the trail never exceeds kInjectedTrail.
void InputInjector::noteInjected(Point location, double time) {
    injected_.with([&](std::deque<Injected>& trail) {
        trail.push_back(Injected{location, time});
        if (trail.size() > kInjectedTrail) trail.pop_front();
    });
}

std::optional<InputInjector::Injected> InputInjector::lastInjected() const {
    return injected_.with([](const std::deque<Injected>& trail) -> std::optional<Injected> {
        if (trail.empty()) return std::nullopt;
        return trail.back();
    });
}

std::vector<InputInjector::Injected> InputInjector::recentInjected() const {
    return injected_.with([](const std::deque<Injected>& trail) { return std::vector<Injected>(trail.begin(), trail.end()); });
}

// Posted at the live pointer location with count 0 and no flags, because no position came with the
// event.
void InputInjector::releaseButton(PointerButton button) {
    buttonsDown_.erase(button);
    backend_->button(buttonNumber(button), false, displays_->pointerLocation(), 0, 0);
}

// The phase numbers pass through to the backend unchanged. A momentum phase leaves scrollPhase at
// 0, and the other phases leave momentumPhase at 0. The vertical distance is passed before the
// horizontal one.
void InputInjector::scroll(double dx, double dy, ScrollPhase phase) {
    int scrollPhase = 0, momentumPhase = 0;
    switch (phase) {
        case ScrollPhase::began: scrollPhase = 1; break;
        case ScrollPhase::changed: scrollPhase = 2; break;
        case ScrollPhase::ended: scrollPhase = 4; break;
        case ScrollPhase::momentum: momentumPhase = 2; break;
        case ScrollPhase::momentumEnded: momentumPhase = 3; break;
    }
    backend_->scroll(wheelValue(dy), wheelValue(dx), scrollPhase, momentumPhase, heldFlags_);
}

void InputInjector::key(std::uint16_t code, bool down, std::uint64_t flags) {
    // A modifier code never reaches backend_->key, and the message's flags are ignored for it. Its
    // down adds the flag to heldFlags_ before posting, so the event already carries its own flag.
    if (const std::uint64_t flag = modifierFlag(code)) {
        if (down) {
            heldModifierKeys_.insert(code);
            heldFlags_ |= flag;
            backend_->modifierKey(code, true, heldFlags_);
        } else {
            releaseModifier(code);
        }
        return;
    }
    // Tracked so releaseAll can post an up for each key still down. An up for a key never pressed
    // is posted all the same.
    if (down)
        heldKeys_.insert(code);
    else
        heldKeys_.erase(code);
    // Example: with 0x20000 held and flags 0, code 124 posts 0x20000 | kArrowFlags.
    std::uint64_t eventFlags = heldFlags_ | flags;
    if (code >= 123 && code <= 126) eventFlags |= kArrowFlags;
    backend_->key(code, down, eventFlags);
}

void InputInjector::releaseModifier(std::uint16_t code) {
    // Either key of a pair clears the pair's flag, even while the other is still down.
    heldModifierKeys_.erase(code);
    heldFlags_ &= ~modifierFlag(code);
    backend_->modifierKey(code, false, heldFlags_);
}

// Example: "ab\ncd" types "ab", presses and releases kReturnKey, then types "cd". A trailing
// newline ends with a Return and an empty line, which posts nothing. Empty text posts nothing.
void InputInjector::type(const std::string& text) {
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    const std::u16string units(unicode.getBuffer(), size_t(unicode.length()));
    size_t start = 0;
    bool first = true;
    while (true) {
        const size_t end = units.find(u'\n', start);
        if (!first) {
            // Return goes through key(), so it carries the held modifiers and is tracked like any
            // other key until its up.
            key(kReturnKey, true, 0);
            key(kReturnKey, false, 0);
        }
        first = false;
        typeLine(units.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start));
        if (end == std::u16string::npos) break;
        start = end + 1;
    }
}

// Example: a 17-unit line whose unit at index 15 is a high surrogate is posted as 15 units, then
// 2.
void InputInjector::typeLine(const std::u16string& line) {
    size_t start = 0;
    while (start < line.size()) {
        size_t end = std::min(start + kTextChunkUnits, line.size());
        // Never split a surrogate pair across two chunks.
        if (end < line.size() && line[end - 1] >= 0xD800 && line[end - 1] <= 0xDBFF) --end;
        backend_->typeText(line.substr(start, end - start));
        start = end;
    }
}

// Buttons go first, then ordinary keys, then modifiers. Each modifier up carries the flags still
// left after it, so the last one posts with 0.
void InputInjector::releaseAll() {
    const auto location = displays_->pointerLocation();
    // Copies: the loops must not walk sets that the releases change.
    const auto buttons = buttonsDown_;
    for (PointerButton button : buttons) backend_->button(buttonNumber(button), false, location, 0, 0);
    buttonsDown_.clear();
    const auto keys = heldKeys_;
    for (std::uint16_t code : keys) backend_->key(code, false, 0);
    heldKeys_.clear();
    const auto modifiers = heldModifierKeys_;
    for (std::uint16_t code : modifiers) releaseModifier(code);
    heldModifierKeys_.clear();
    heldFlags_ = 0;
}

}  // namespace brivel
