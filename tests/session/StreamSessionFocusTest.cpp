// What the viewer hears of the text field that has the keyboard focus.
#include <gtest/gtest.h>

#include "session/SessionHarness.hpp"

namespace brivel::sessiontest {
namespace {

using M = ControlMessage;
using test::FakeAccessibility;

class StreamSessionFocusTest : public ::testing::Test, public SessionHarness {
protected:
    StreamSessionFocusTest() { watchFocus = true; }

    Viewer v = connect(TransportKind::lan);

    void send(const M& message, const StreamSessionPtr& session) {
        onNet([&] { session->handle(message); });
    }
    std::vector<M::TextFocus> focusReports() const { return v.messages<M::TextFocus>(); }
};

TEST_F(StreamSessionFocusTest, AFieldIsReportedRelativeToTheCapturedDisplay) {
    displays->setDisplays({{1, "Main", {0, 0, 1920, 1080}, true}, {2, "Side", {1920, 0, 1000, 800}, false}});
    accessibility->setFocused(FakeAccessibility::entryAt({192, 108, 384, 54}));
    auto session = startSession(v, SessionMode::control);
    ASSERT_EQ(focusReports().size(), 1u);
    EXPECT_EQ(focusReports().back(), (M::TextFocus{true, NormRect{0.1, 0.1, 0.2, 0.05}, false}));

    // A field reaching past the display's edge keeps its true size.
    accessibility->setFocused(FakeAccessibility::entryAt({1728, 1053, 384, 54}));
    advance(FocusWatcher::kTickSeconds);
    EXPECT_EQ(focusReports().back(), (M::TextFocus{true, NormRect{0.9, 0.975, 0.2, 0.05}, false}));

    // On another display the viewer hears only that no field of its display has the focus.
    accessibility->setFocused(FakeAccessibility::entryAt({2000, 100, 300, 40}));
    send(M{M::PointerButton{PointerButton::left, false, 0.5, 0.5}}, session);
    advance(FocusWatcher::kTickSeconds);
    EXPECT_EQ(focusReports().back(), (M::TextFocus{false, std::nullopt, false}));

    // A focused field without an area: editing, nowhere in particular.
    accessibility->setFocused(FakeAccessibility::entryAt({100, 100, 0, 0}));
    advance(FocusWatcher::kTickSeconds);
    EXPECT_EQ(focusReports().back(), (M::TextFocus{true, std::nullopt, false}));
}

TEST_F(StreamSessionFocusTest, OnlyAButtonReleaseChecksTheFocusAgain) {
    accessibility->setFocused(FakeAccessibility::entryAt({192, 108, 384, 54}));
    auto session = startSession(v, SessionMode::control);
    ASSERT_EQ(focusReports().size(), 1u);

    send(M{M::PointerButton{PointerButton::left, true, 0.2, 0.12}}, session);
    advance(FocusWatcher::kClickCheckSeconds);
    EXPECT_EQ(focusReports().size(), 1u);

    send(M{M::PointerButton{PointerButton::left, false, 0.2, 0.12}}, session);
    advance(FocusWatcher::kClickCheckSeconds);
    ASSERT_EQ(focusReports().size(), 2u);
    EXPECT_TRUE(focusReports().back().tapped);

    // A watching viewer's clicks are not posted, so they cannot put the focus anywhere.
    send(M{M::SetMode{SessionMode::view}}, session);
    send(M{M::PointerButton{PointerButton::left, false, 0.2, 0.12}}, session);
    advance(FocusWatcher::kClickCheckSeconds);
    EXPECT_EQ(focusReports().size(), 2u);
}

TEST_F(StreamSessionFocusTest, NothingIsSentWhilePausedAndARe_attachHearsTheStateAgain) {
    accessibility->setFocused(FakeAccessibility::entryAt({192, 108, 384, 54}));
    auto session = startSession(v, SessionMode::control);
    ASSERT_EQ(focusReports().size(), 1u);

    onNet([&] { session->channelLost(); });
    accessibility->setFocused(std::nullopt);
    advance(1.0);
    EXPECT_EQ(focusReports().size(), 1u);

    Viewer again = connect(TransportKind::lan);
    onNet([&] { ASSERT_TRUE(session->attach(again.host, SessionMode::control, false)); });
    advance(FocusWatcher::kTickSeconds);
    const auto reports = again.messages<M::TextFocus>();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), (M::TextFocus{false, std::nullopt, false}));

    // The same state again after a re-attach is told to the new channel, not suppressed.
    Viewer third = connect(TransportKind::lan);
    onNet([&] { ASSERT_TRUE(session->attach(third.host, SessionMode::control, false)); });
    advance(FocusWatcher::kTickSeconds);
    EXPECT_EQ(third.messages<M::TextFocus>().size(), 1u);
}

TEST_F(StreamSessionFocusTest, AnEndedSessionStopsAskingForTheFocus) {
    auto session = startSession(v, SessionMode::control);
    session->end("Test over", false);
    advance(1.0);
    const int reads = accessibility->focusReads();
    advance(5.0);
    EXPECT_EQ(accessibility->focusReads(), reads);
}

}  // namespace
}  // namespace brivel::sessiontest
