/*
 * Tests InputInjector, which turns a viewer's normalised pointer positions, buttons, keys, scrolls
 * and text into backend calls aimed at the captured display. The fixture lays out two displays,
 * with the captured one offset from the origin. It drives the injector's clock through `now` and
 * reads posted events back from a fake backend with take. The injector keeps its own copy of the
 * display layout, refreshed on the queue when the layout changes. It also tracks held buttons and
 * modifiers, click counts, and a trail of injected positions that another thread can read.
 */
#include "session/InputInjector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "base/ManualQueue.hpp"
#include "support/desktop/FakeDisplays.hpp"
#include "support/desktop/FakeInputBackend.hpp"

namespace brivel {
namespace {

using test::FakeDisplays;
using test::FakeInputBackend;
using Kind = FakeInputBackend::Kind;
using Drag = InputBackend::Drag;

// Display IDs of the two fake displays.
constexpr std::uint32_t kMain = 1, kSide = 2;

// Two displays side by side; the captured one (kSide) does not start at the origin, so every
// mapping shows its offset.
class InputInjectorTest : public ::testing::Test {
protected:
    // The injector member is built before this body runs, so the layout set here reaches it only
    // once the queue is drained.
    InputInjectorTest() {
        displays->setDisplays({{kMain, "Main", Rect{0, 0, 1920, 1080}, true},
                               {kSide, "Side", Rect{1920, 100, 800, 600}, false}});
        displays->setPointer(Point{42, 24});
        queue->runUntilIdle();  // the injector sees the layout
        injector.setDisplayID(kSide);
    }

    std::shared_ptr<FakeDisplays> displays = std::make_shared<FakeDisplays>();
    std::shared_ptr<FakeInputBackend> backend = std::make_shared<FakeInputBackend>();
    std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>("brivel.net");
    // The injector's clock lambda reads this on every call, so tests assign it to place events in
    // time.
    double now = 100;
    InputInjector injector{displays, backend, queue, [this] { return now; }};
};

TEST_F(InputInjectorTest, StartsOnTheMainDisplay) {
    // Built without a clock or a display choice, it must settle on kMain, the entry flagged true
    // in the layout.
    InputInjector fresh(displays, backend, queue);
    EXPECT_EQ(fresh.displayID(), kMain);
}

// Pointer events take the display from the injector's own copy of the monitors: the server is
// asked once per layout change, never per event, and each change is seen by the events after it.
TEST_F(InputInjectorTest, AsksForTheMonitorsOncePerLayoutChange) {
    int lists = 0;
    // Counts each time the fake is asked for its display list.
    displays->onList = [&] { ++lists; };
    auto clicksAndMoves = [&](int count) {
        for (int i = 0; i < count; ++i) {
            injector.move(0.25, 0.5);
            injector.button(PointerButton::left, true, 1, 1);
            injector.button(PointerButton::left, false, 1, 1);
        }
    };
    clicksAndMoves(300);
    EXPECT_EQ(lists, 0);
    // The last event is the release at (1, 1), which lands on the far corner: 1920 + 800 = 2720
    // and 100 + 600 = 700.
    EXPECT_EQ(backend->take().back().at, (Point{2720, 700}));

    // Moves kSide to (0, 1080) at 400 by 300. Draining the queue must cause exactly one listing.
    displays->setDisplays({{kMain, "Main", Rect{0, 0, 1920, 1080}, true}, {kSide, "Side", Rect{0, 1080, 400, 300}, false}});
    queue->runUntilIdle();
    EXPECT_EQ(lists, 1);
    clicksAndMoves(300);
    EXPECT_EQ(lists, 1);
    const auto events = backend->take();
    // The first move at (0.25, 0.5) now maps to 0.25 × 400 = 100 and 1080 + 0.5 × 300 = 1230. The
    // last release at (1, 1) maps to 400 and 1380.
    EXPECT_EQ(events.front().at, (Point{100, 1230}));
    EXPECT_EQ(events.back().at, (Point{400, 1380}));

    // Adding a virtual display is also a layout change, and it refreshes the copy to three
    // displays.
    displays->addVirtualDisplay(VirtualDisplayRequest{"Extra", 7, 640, 480, 1, 132});
    queue->runUntilIdle();
    EXPECT_EQ(lists, 2);
    EXPECT_EQ(injector.displays().size(), 3u);

    // An injector that has gone no longer asks.
    { InputInjector gone(displays, backend, queue); }
    lists = 0;
    displays->setDisplays({{kMain, "Main", Rect{0, 0, 1920, 1080}, true}});
    queue->runUntilIdle();
    EXPECT_EQ(lists, 1) << "only the live injector";
}

// A server that takes no synthetic input: the session goes on, nothing is posted, and the
// injector keeps its state as if it had been.
TEST_F(InputInjectorTest, WithoutABackendNothingIsPostedAndStateMovesOn) {
    // A null backend stands for a server that takes no synthetic input.
    InputInjector blind(displays, nullptr, queue, [this] { return now; });
    blind.setDisplayID(kSide);
    blind.move(0.5, 0.5);
    // Position (0.5, 0.5) on kSide gives 1920 + 400 and 100 + 300. It is recorded even though
    // nothing is posted.
    EXPECT_EQ(blind.lastInjected(), (InputInjector::Injected{Point{2320, 400}, now}));
    blind.key(55, true, 0);
    EXPECT_EQ(blind.heldFlags(), InputInjector::kCommand);
    blind.button(PointerButton::left, true, 0.5, 0.5);
    blind.scroll(0, 10, ScrollPhase::began);
    blind.type("text\nmore");
    // releaseAll clears the Command flag from key 55, even though no backend saw the press.
    blind.releaseAll();
    EXPECT_EQ(blind.heldFlags(), 0u);
    EXPECT_TRUE(backend->take().empty());
}

TEST_F(InputInjectorTest, MapsNormalisedPositionsOntoTheCapturedDisplay) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double x, y;
        Point expected;
    } cases[] = {
        {0, 0, {1920, 100}},     {1, 1, {2720, 700}},       {0.5, 0.25, {2320, 250}},
        {-3, 7, {1920, 700}},    {nan, 0.5, {1920, 400}},   {inf, -inf, {2720, 100}},
    };
    // Positions clamp into 0 to 1 before scaling. -3 goes to the left edge 1920 and 7 to the
    // bottom edge 700. NaN goes to the left edge. +inf and -inf go to the right edge 2720 and the
    // top edge 100.
    for (const auto& c : cases) {
        injector.move(c.x, c.y);
        auto events = backend->take();
        ASSERT_EQ(events.size(), 1u) << c.x << "," << c.y;
        EXPECT_EQ(events[0].kind, Kind::move);
        EXPECT_EQ(*events[0].at, c.expected) << c.x << "," << c.y;
        // Each move also updates lastInjected with the mapped point and the current clock time.
        EXPECT_EQ(injector.lastInjected(), (InputInjector::Injected{c.expected, now}));
    }
}

TEST_F(InputInjectorTest, WithoutTheDisplayOnlyHeldButtonsAreReleased) {
    // Left is held before the captured display goes away, so its release must still be deliverable
    // afterwards.
    injector.button(PointerButton::left, true, 0.5, 0.5);
    backend->take();
    const auto before = injector.lastInjected();
    // First the layout loses kSide altogether, then kSide returns with zero width. Neither layout
    // gives a place to map to.
    for (auto gone : {std::vector<DisplayDescription>{{kMain, "Main", Rect{0, 0, 1920, 1080}, true}},
                      std::vector<DisplayDescription>{{kSide, "Side", Rect{1920, 100, 0, 600}, false}}}) {
        displays->setDisplays(gone);
        queue->runUntilIdle();
        injector.move(0.1, 0.1);
        injector.button(PointerButton::right, true, 0.1, 0.1);
        injector.button(PointerButton::right, false, 0.1, 0.1);  // was never down: nothing
        // With no mapping, moves and presses post nothing. A release of a button that was never
        // pressed posts nothing either.
        EXPECT_TRUE(backend->take().empty());
    }
    // The held left button still goes up, at the pointer's current place set by the fixture rather
    // than at a mapped one. It carries click count 0 and leaves lastInjected untouched.
    injector.button(PointerButton::left, false, 0.1, 0.1);
    auto events = backend->take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::button);
    EXPECT_FALSE(events[0].down);
    EXPECT_EQ(events[0].button, 0);
    EXPECT_EQ(events[0].at, (Point{42, 24}));  // where the pointer is
    EXPECT_EQ(events[0].clickCount, 0);
    EXPECT_EQ(injector.lastInjected(), before);
    injector.button(PointerButton::left, false, 0.1, 0.1);  // released already
    EXPECT_TRUE(backend->take().empty());
}

TEST_F(InputInjectorTest, MovesWithButtonsHeldAreDrags) {
    struct Case {
        std::vector<PointerButton> held;
        Drag expected;
    } cases[] = {
        {{}, Drag::none},
        {{PointerButton::left}, Drag::left},
        {{PointerButton::right}, Drag::right},
        {{PointerButton::left, PointerButton::right}, Drag::left},
        {{PointerButton::middle}, Drag::none},
    };
    // With left and right both held the drag is left. The middle button alone makes no drag.
    for (const auto& c : cases) {
        for (auto b : c.held) injector.button(b, true, 0.5, 0.5);
        backend->take();
        injector.move(0.6, 0.6);
        EXPECT_EQ(backend->take().at(0).drag, c.expected);
        // Everything is released between cases, so each case starts with no buttons held.
        injector.releaseAll();
        backend->take();
    }
}

// Each step advances the clock by `advance`, then presses and releases one button at x on the
// 800-pixel-wide display.
TEST_F(InputInjectorTest, CountsClicksOfOneButtonCloseInTimeAndPlace) {
    // 800 pixels wide: 0.001 is 0.8 pixels, 0.01 is 8 pixels (not less than 8: a new click).
    struct Step {
        PointerButton button;
        double x, advance;
        int expected;
    } steps[] = {
        {PointerButton::left, 0.5, 0, 1},     {PointerButton::left, 0.5, 0.2, 2},
        {PointerButton::left, 0.501, 0.2, 3}, {PointerButton::left, 0.5, 0.2, 3},
        {PointerButton::right, 0.5, 0.1, 1},  {PointerButton::right, 0.5, 0.6, 1},  // slower than 0.5 s
        {PointerButton::right, 0.51, 0.1, 1},                                       // 8 pixels away
    };
    // Left presses 0.2 s apart count 1, 2 and 3, since 0.8 pixels of travel still counts as close,
    // and a fourth press stays at 3. Right starts over at 1 because the button differs. It stays
    // at 1 after a 0.6 s gap and again at 8 pixels away.
    for (const auto& s : steps) {
        now += s.advance;
        injector.button(s.button, true, s.x, 0.5);
        injector.button(s.button, false, s.x, 0.5);
        auto events = backend->take();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].clickCount, s.expected);
        EXPECT_EQ(events[1].clickCount, s.expected) << "a release carries its press's count";
        // rawValue gives the button number that the backend receives.
        EXPECT_EQ(events[0].button, rawValue(s.button));
    }
}

TEST_F(InputInjectorTest, ModifierKeysChangeTheHeldFlags) {
    injector.key(55, true, 0);   // Command
    injector.key(0, true, 0);    // A
    injector.key(0, false, 0);
    injector.key(55, false, 0);
    // Four events come out. Command's press is a modifier event, A goes down and up carrying the
    // Command flag, and Command's release leaves no flags.
    auto events = backend->take();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].kind, Kind::modifier);
    EXPECT_TRUE(events[0].down);
    EXPECT_EQ(events[0].flags, InputInjector::kCommand);
    EXPECT_EQ(events[1].kind, Kind::key);
    EXPECT_EQ(events[1].flags, InputInjector::kCommand);
    EXPECT_EQ(events[2].flags, InputInjector::kCommand);
    EXPECT_EQ(events[3].kind, Kind::modifier);
    EXPECT_FALSE(events[3].down);
    EXPECT_EQ(events[3].flags, 0u);
    EXPECT_EQ(injector.heldFlags(), 0u);
}

TEST_F(InputInjectorTest, ReleasingEitherKeyOfAPairClearsItsFlag) {
    injector.key(56, true, 0);  // Shift
    injector.key(60, true, 0);  // right Shift
    injector.key(60, false, 0);
    // Releasing right Shift clears kShift even though left Shift is still down, because both keys
    // share one flag.
    EXPECT_EQ(injector.heldFlags(), 0u);
    EXPECT_EQ(backend->take().back().flags, 0u);
}

TEST_F(InputInjectorTest, KeyFlagsJoinTheViewersAndArrowsCarryKeypadAndFn) {
    injector.key(59, true, 0);  // Control held
    backend->take();
    struct Case {
        std::uint16_t code;
        // `flags` is what the viewer sends, and `expected` is the result once it is joined with
        // the held Control.
        std::uint64_t flags, expected;
    } cases[] = {
        {0, 0, InputInjector::kControl},
        {0, InputInjector::kShift, InputInjector::kControl | InputInjector::kShift},
        {123, 0, InputInjector::kControl | 0xA00000},
        {126, InputInjector::kShift, InputInjector::kControl | InputInjector::kShift | 0xA00000},
        {122, 0, InputInjector::kControl},  // F1 is not an arrow
    };
    // Viewer flags and held flags are combined. Codes 123 and 126 additionally gain the fixed
    // 0xA00000 bits, which 122 and 0 do not.
    for (const auto& c : cases) {
        injector.key(c.code, true, c.flags);
        EXPECT_EQ(backend->take().at(0).flags, c.expected) << c.code;
    }
}

TEST_F(InputInjectorTest, ScrollPhasesAndWheelValues) {
    struct Case {
        ScrollPhase phase;
        int scrollPhase, momentumPhase;
    } phases[] = {
        {ScrollPhase::began, 1, 0},    {ScrollPhase::changed, 2, 0},       {ScrollPhase::ended, 4, 0},
        {ScrollPhase::momentum, 0, 2}, {ScrollPhase::momentumEnded, 0, 3},
    };
    for (const auto& c : phases) {
        // Every phase gets the same wheel values. Only scrollPhase and momentumPhase differ, and
        // in each case one of them is zero.
        injector.scroll(3.5, -2.5, c.phase);
        auto e = backend->take().at(0);
        EXPECT_EQ(e.kind, Kind::scroll);
        EXPECT_EQ(e.scrollPhase, c.scrollPhase);
        EXPECT_EQ(e.momentumPhase, c.momentumPhase);
        EXPECT_EQ(e.dy, -3);  // vertical first, halves away from zero
        EXPECT_EQ(e.dx, 4);
    }
    EXPECT_FALSE(injector.lastInjected()) << "scrolling does not move the pointer";

    const double inf = std::numeric_limits<double>::infinity();
    const std::int32_t most = std::numeric_limits<std::int32_t>::max(), least = std::numeric_limits<std::int32_t>::min();
    struct Value {
        double distance;
        std::int32_t expected;
    } values[] = {
        {0.49, 0}, {0.5, 1}, {-0.5, -1}, {2147483647.4, most}, {2147483648.0, most}, {1e300, most},
        {-1e300, least}, {inf, most}, {-inf, least}, {std::nan(""), 0},
    };
    // wheelValue rounds half away from zero and clamps to the int32 range. 0.49 gives 0 and 0.5
    // gives 1. 2147483647.4 rounds to the maximum, and larger values and +inf clamp to it. -1e300
    // and -inf clamp to the minimum, and NaN gives 0.
    for (const auto& v : values) EXPECT_EQ(InputInjector::wheelValue(v.distance), v.expected) << v.distance;
}

// Reduces an event stream to what reached the text: each text event's string, plus markers for the
// press and release of key code 36. All other events are skipped.
std::vector<std::u16string> typedPieces(const std::vector<FakeInputBackend::Event>& events) {
    std::vector<std::u16string> pieces;
    for (const auto& e : events) {
        if (e.kind == Kind::text) pieces.push_back(e.text);
        if (e.kind == Kind::key && e.code == 36) pieces.push_back(e.down ? u"<return>" : u"</return>");
    }
    return pieces;
}

TEST_F(InputInjectorTest, TypesTextInChunksAndLinesWithReturn) {
    // Forty ASCII characters must split into chunks of 16, 16 and 8 units.
    const std::string forty(40, 'x');
    // U+1F600 is two UTF-16 units; put its first half at unit 16.
    const std::string emoji = std::string(15, 'a') + "\xF0\x9F\x98\x80" + "b";
    struct Case {
        std::string text;
        std::vector<std::u16string> expected;
    } cases[] = {
        {forty, {std::u16string(16, u'x'), std::u16string(16, u'x'), std::u16string(8, u'x')}},
        {emoji, {std::u16string(15, u'a'), u"\U0001F600b"}},
        {"one\ntwo", {u"one", u"<return>", u"</return>", u"two"}},
        {"", {}},
        {"\n", {u"<return>", u"</return>"}},
        {"a\n", {u"a", u"<return>", u"</return>"}},
        {"caf\xC3\xA9", {u"caf\u00E9"}},
    };
    injector.key(55, true, 0);  // held modifiers do not reach typed text
    backend->take();
    for (const auto& c : cases) {
        // Text goes out in chunks of at most 16 UTF-16 units. A chunk ends before a surrogate pair
        // it would split, so the emoji case yields 15 units and then the pair with 'b'. Each
        // newline becomes a return press and release between chunks, and empty text sends nothing.
        injector.type(c.text);
        EXPECT_EQ(typedPieces(backend->take()), c.expected) << c.text;
    }
}

TEST_F(InputInjectorTest, ReleaseAllLetsGoOfEverythingOnce) {
    // Before releaseAll, the left and middle buttons, the Option and Shift modifiers and the plain
    // keys 0 and 1 are all held.
    injector.button(PointerButton::left, true, 0.5, 0.5);
    injector.button(PointerButton::middle, true, 0.5, 0.5);
    injector.key(58, true, 0);  // Option
    injector.key(56, true, 0);  // Shift
    injector.key(0, true, 0);
    injector.key(1, true, 0);
    const auto injected = injector.lastInjected();
    backend->take();

    injector.releaseAll();
    auto events = backend->take();
    // Six releases come out in order: buttons first, at the pointer's place with count 0, then the
    // plain keys, then the modifiers. The plain key releases already carry no flags, although the
    // modifiers are released only after them.
    ASSERT_EQ(events.size(), 6u);
    for (int i : {0, 1}) {
        EXPECT_EQ(events[i].kind, Kind::button);
        EXPECT_FALSE(events[i].down);
        EXPECT_EQ(events[i].at, (Point{42, 24}));
        EXPECT_EQ(events[i].clickCount, 0);
        EXPECT_EQ(events[i].flags, 0u);
    }
    EXPECT_EQ(events[0].button, 0);
    EXPECT_EQ(events[1].button, 2);
    for (int i : {2, 3}) {
        EXPECT_EQ(events[i].kind, Kind::key);
        EXPECT_FALSE(events[i].down);
        EXPECT_EQ(events[i].flags, 0u);
    }
    EXPECT_EQ(events[4].kind, Kind::modifier);
    EXPECT_EQ(events[5].kind, Kind::modifier);
    EXPECT_EQ(events[5].flags, 0u);
    EXPECT_EQ(injector.heldFlags(), 0u);
    // Releases do not touch lastInjected.
    EXPECT_EQ(injector.lastInjected(), injected);

    // Nothing is held any more, so a second releaseAll posts nothing.
    injector.releaseAll();
    EXPECT_TRUE(backend->take().empty());
    // The click memory survives: the next press close by is a double click.
    injector.button(PointerButton::middle, true, 0.5, 0.5);
    // Middle was pressed once before at the same place and time, so this press counts 2.
    EXPECT_EQ(backend->take().at(0).clickCount, 2);
}

TEST_F(InputInjectorTest, RecentInjectedKeepsTheLatestPositionsOldestFirst) {
    // Six more moves than the trail holds, at times 100, 101 and onwards.
    const size_t moves = InputInjector::kInjectedTrail + 6;
    for (size_t i = 0; i < moves; ++i) {
        now = 100 + double(i);
        injector.move(double(i) / double(moves), 0);
    }
    injector.scroll(0, 5, ScrollPhase::changed);  // no position of its own
    now = 500;
    injector.button(PointerButton::left, true, 1, 1);
    // The moves plus the button give kInjectedTrail + 7 positions, and the scroll adds none. The
    // trail keeps the newest kInjectedTrail, so the first seven, at times 100 to 106, are gone and
    // it opens at 107.
    const auto trail = injector.recentInjected();
    ASSERT_EQ(trail.size(), InputInjector::kInjectedTrail);
    EXPECT_EQ(trail.front().time, 100 + 7.0);
    for (size_t i = 1; i < trail.size(); ++i) EXPECT_GT(trail[i].time, trail[i - 1].time);
    // The button at (1, 1) at time 500 comes last.
    EXPECT_EQ(trail.back(), (InputInjector::Injected{Point{2720, 700}, 500}));
    EXPECT_EQ(injector.lastInjected(), trail.back());
}

// The desktop may be asked where the pointer is the moment an event goes out: by then the
// position must be on record, or it looks like somebody else's move.
TEST(InputInjectorOrder, EachPositionIsOnRecordBeforeItsEventIsPosted) {
    // A backend that reads lastInjected at the moment each pointer event is posted, and compares
    // it with the event's own position.
    struct Peeking final : InputBackend {
        std::function<void(Point)> posted;
        void movePointer(Point at, Drag, std::uint64_t) override { posted(at); }
        void button(int, bool, std::optional<Point> at, int, std::uint64_t) override { posted(*at); }
        void scroll(std::int32_t, std::int32_t, int, int, std::uint64_t) override {}
        void key(std::uint16_t, bool, std::uint64_t) override {}
        void modifierKey(std::uint16_t, bool, std::uint64_t) override {}
        void typeText(const std::u16string&) override {}
        double doubleClickInterval() const override { return 0.5; }
    };
    auto backend = std::make_shared<Peeking>();
    // A single display from FakeDisplays and a clock fixed at 7.
    InputInjector injector(FakeDisplays::single(), backend, std::make_shared<ManualQueue>(), [] { return 7.0; });
    int checked = 0;
    backend->posted = [&](Point at) {
        const auto last = injector.lastInjected();
        ASSERT_TRUE(last);
        EXPECT_EQ(last->location, at);
        ++checked;
    };
    injector.move(0.25, 0.5);
    injector.button(PointerButton::left, true, 0.75, 0.5);
    injector.button(PointerButton::left, false, 0.5, 0.5);
    // The move, the press and the release each reached the check once.
    EXPECT_EQ(checked, 3);
}

TEST_F(InputInjectorTest, LastInjectedIsReadWholeFromAnotherThread) {
    // Time and position move together, so a torn record would show a pair that never existed.
    std::atomic<bool> done{false};
    // Reads lastInjected in a loop while the main thread writes it. The x read must match the x
    // that the time read implies.
    std::thread reader([&] {
        while (!done) {
            if (auto last = injector.lastInjected()) {
                // Step i sets time 100 + 5i and x fraction 5i/100000, so x = 1920 + (time − 100) /
                // 100000 × 800. A pair mixing two steps breaks this equation.
                ASSERT_DOUBLE_EQ(last->location.x, 1920 + (last->time - 100) / 100000 * 800);
            }
        }
    });
    for (int i = 0; i <= 20000; ++i) {
        now = 100 + i * 5;
        injector.move(i * 5 / 100000.0, 0.5);
        // Clears the fake's list after every move, so it does not grow across the 20001 moves.
        backend->events.clear();
    }
    done = true;
    reader.join();
}

}  // namespace
}  // namespace brivel
