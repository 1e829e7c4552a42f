/*
 * Tests FocusWatcher, which polls a fake accessibility service on a manual queue and reports the
 * focused element as a State (an editing flag and an optional frame), together with whether a
 * click led to the report. stateOf is checked on its own as a pure decision over element fields.
 * The fixture tests drive ticks and click checks by advancing the queue's virtual time, and they
 * record every onChange call. The timing cases rely on three rules: ticks come every kTickSeconds,
 * a separate check runs kClickCheckSeconds after noteClick, and start reports at once while stop
 * and release end all polling.
 */
#include <gtest/gtest.h>

#include <vector>

#include "base/ManualQueue.hpp"
#include "session/FocusWatcher.hpp"
#include "support/desktop/FakeAccessibility.hpp"

namespace brivel {
namespace {

using test::FakeAccessibility;
using Role = FocusedElement::Role;
using State = FocusWatcher::State;

// One onChange call. Defaulted equality lets a whole list of reports be compared in one assertion.
struct Report {
    State state;
    bool tapped;
    bool operator==(const Report&) const = default;
};

class FocusWatcherTest : public ::testing::Test {
protected:
    // The callback is hooked before any test calls start, so the report that start makes at once
    // is caught.
    void SetUp() override {
        watcher->onChange = [this](const State& state, bool tapped) { reports.push_back({state, tapped}); };
    }
    // start only schedules work. Draining the queue lets the first tick run and report before the
    // test asserts.
    void startAndSettle() {
        watcher->start();
        queue->runUntilIdle();
    }

    std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>("brivel.focus");
    std::shared_ptr<FakeAccessibility> accessibility = std::make_shared<FakeAccessibility>();
    // Declared after queue and accessibility, and members initialise in declaration order, so
    // create receives both already built.
    FocusWatcherPtr watcher = FocusWatcher::create(queue, accessibility);
    std::vector<Report> reports;
    const Rect field{100, 200, 300, 40};
    const State editingField{true, field};
    const State notEditing{false, std::nullopt};
};

TEST(FocusWatcherStateTest, DecidesWhatCountsAsATextField) {
    // Builds an element with fixed non-zero extents, so a frame appears exactly when the element
    // counts as editing. The arguments are role, editable, text interface and then disabled.
    auto element = [](Role role, bool editable, bool text, bool disabled = false) {
        FocusedElement e;
        e.role = role;
        e.editableState = editable;
        e.hasTextInterface = text;
        e.disabled = disabled;
        e.extents = Rect{10, 20, 30, 40};
        return e;
    };
    struct Case {
        const char* name;
        std::optional<FocusedElement> element;
        bool editing;
    };
    // Entries and text views count without the editable flag, and password fields and terminals
    // count with neither flag, unless disabled. Combo boxes need editable. Documents and panels
    // need both editable and a text interface. The other role never counts, whatever its flags.
    const Case cases[] = {
        {"nothing focused", std::nullopt, false},
        {"entry", element(Role::entry, false, true), true},
        {"text view", element(Role::text, false, true), true},
        {"password", element(Role::passwordText, false, false), true},
        {"terminal", element(Role::terminal, false, false), true},
        {"disabled entry", element(Role::entry, true, true, true), false},
        {"editable combo box", element(Role::comboBox, true, false), true},
        {"fixed combo box", element(Role::comboBox, false, false), false},
        {"editable document with text", element(Role::document, true, true), true},
        {"read-only document", element(Role::document, false, true), false},
        {"editable document without text", element(Role::document, true, false), false},
        {"editable panel with text", element(Role::panel, true, true), true},
        {"panel", element(Role::panel, false, false), false},
        {"button", element(Role::other, true, true), false},
    };
    for (const auto& c : cases) {
        const State state = FocusWatcher::stateOf(c.element);
        EXPECT_EQ(state.editing, c.editing) << c.name;
        // Frame presence must follow editing in every case, since all of these extents have an
        // area.
        EXPECT_EQ(state.frame.has_value(), c.editing) << c.name;
    }
}

TEST(FocusWatcherStateTest, AFieldWithoutAnAreaIsEditingWithNoFrame) {
    // A zero width or a zero height leaves a field editing but with nothing to frame.
    for (Rect extents : {Rect{5, 5, 0, 20}, Rect{5, 5, 20, 0}}) {
        const State state = FocusWatcher::stateOf(FakeAccessibility::entryAt(extents));
        EXPECT_TRUE(state.editing);
        EXPECT_FALSE(state.frame);
    }
    // Resetting the extents gives a field whose area is unknown, and it must be treated like one
    // with no area.
    auto unknown = FakeAccessibility::entryAt({});
    unknown.extents.reset();
    EXPECT_EQ(FocusWatcher::stateOf(unknown), (State{true, std::nullopt}));
}

TEST_F(FocusWatcherTest, ReportsAtOnceThenOnlyChanges) {
    accessibility->setFocused(FakeAccessibility::entryAt(field));
    startAndSettle();
    ASSERT_EQ(reports, (std::vector<Report>{{editingField, false}}));

    // At one tick per 0.25 s, as the existing comment counts, 5 s is twenty ticks that all see the
    // same state, and none of them reports again.
    queue->advance(5.0);  // twenty ticks on the same field
    EXPECT_EQ(reports.size(), 1u);

    // Moving the frame 20 points to the right is a change, even though the field stays editing.
    const Rect moved{120, 200, 300, 40};
    accessibility->setFocused(FakeAccessibility::entryAt(moved));
    queue->advance(FocusWatcher::kTickSeconds);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports.back(), (Report{{true, moved}, false}));

    // Losing focus is also a change, reported as not editing with no frame.
    accessibility->setFocused(std::nullopt);
    queue->advance(FocusWatcher::kTickSeconds);
    EXPECT_EQ(reports.back(), (Report{notEditing, false}));
}

TEST_F(FocusWatcherTest, AClickIntoTheFocusedFieldIsReportedAgainAsTapped) {
    accessibility->setFocused(FakeAccessibility::entryAt(field));
    startAndSettle();
    // A click makes the watcher check once more after kClickCheckSeconds. Finding a text field, it
    // repeats the unchanged state with tapped set.
    watcher->noteClick();
    queue->advance(FocusWatcher::kClickCheckSeconds);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports.back(), (Report{editingField, true}));
}

TEST_F(FocusWatcherTest, AClickOutsideATextFieldIsReportedOnlyOnAChange) {
    startAndSettle();
    ASSERT_EQ(reports.size(), 1u);
    // With no text field focused, the click check finds the same non-editing state and stays
    // silent.
    watcher->noteClick();
    queue->advance(FocusWatcher::kClickCheckSeconds);
    EXPECT_EQ(reports.size(), 1u);

    // The click moves the focus into a field, first seen by the click check.
    watcher->noteClick();
    accessibility->setFocused(FakeAccessibility::entryAt(field));
    queue->advance(FocusWatcher::kClickCheckSeconds);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports.back(), (Report{editingField, true}));
}

TEST_F(FocusWatcherTest, AFocusChangeSeenByATickFirstIsNotTapped) {
    startAndSettle();
    // Time starts at 0, so the click at 0.2 s schedules its check for 0.32 s, while the next tick
    // falls at 0.25 s.
    queue->advance(0.2);
    watcher->noteClick();  // its check falls at 0.32 s, after the tick at 0.25 s
    accessibility->setFocused(FakeAccessibility::entryAt(field));
    // Reaching 0.25 s runs the tick first. It sees the new field and reports it untapped.
    queue->advance(0.05);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports.back(), (Report{editingField, false}));
    // At 0.35 s the click check has run. It reports the same state again, this time tapped.
    queue->advance(0.1);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports.back(), (Report{editingField, true}));
}

TEST_F(FocusWatcherTest, ResendAndRestartReportTheSameStateAgain) {
    accessibility->setFocused(FakeAccessibility::entryAt(field));
    startAndSettle();
    // resend makes the next tick report even though nothing changed.
    watcher->resend();
    queue->advance(FocusWatcher::kTickSeconds);
    EXPECT_EQ(reports.size(), 2u);

    watcher->stop();
    queue->advance(2.0);
    EXPECT_EQ(reports.size(), 2u);
    // The count is taken after two stopped seconds, and two more stopped seconds must add no reads
    // to it.
    const int readsWhileStopped = accessibility->focusReads();
    queue->advance(2.0);
    EXPECT_EQ(accessibility->focusReads(), readsWhileStopped) << "a stopped watcher keeps asking";

    // Starting again reports the current state at once, as a first start does, and untapped.
    startAndSettle();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports.back(), (Report{editingField, false}));
}

TEST_F(FocusWatcherTest, WithoutAccessibilityNothingIsReportedAndAClickWaitsForIt) {
    // The fake now reports no accessibility access, so ticks learn nothing about the focus.
    accessibility->setTrusted(false);
    accessibility->setFocused(FakeAccessibility::entryAt(field));
    startAndSettle();
    // The click is held rather than dropped. Once access returns, the next tick reports the field
    // as tapped.
    watcher->noteClick();
    queue->advance(2.0);
    EXPECT_TRUE(reports.empty());

    accessibility->setTrusted(true);
    queue->advance(FocusWatcher::kTickSeconds);
    EXPECT_EQ(reports, (std::vector<Report>{{editingField, true}}));
}

TEST_F(FocusWatcherTest, AClickWhileStoppedIsTappedInTheFirstTickAfterStart) {
    // A click noted before start still marks the first report after start as tapped, even after a
    // second of idle queue time.
    watcher->noteClick();
    queue->advance(1.0);
    accessibility->setFocused(FakeAccessibility::entryAt(field));
    startAndSettle();
    EXPECT_EQ(reports, (std::vector<Report>{{editingField, true}}));
}

TEST_F(FocusWatcherTest, AReleasedWatcherTicksNoMore) {
    startAndSettle();
    const int reads = accessibility->focusReads();
    // Dropping the only outside reference must end the ticking: queued ticks must neither keep the
    // watcher alive nor keep reading focus.
    watcher.reset();
    queue->advance(2.0);
    EXPECT_EQ(accessibility->focusReads(), reads);
}

}  // namespace
}  // namespace brivel
