// What a live session does with each control message of its viewer.
#include <gtest/gtest.h>

#include "session/SessionHarness.hpp"
#include "support/desktop/TestImages.hpp"

namespace brivel::sessiontest {
namespace {

using M = ControlMessage;
using Kind = test::FakeInputBackend::Kind;

// Fixture for control-message tests: each test starts with viewer v already connected over the LAN
// transport, and send passes one message to the session's handle through onNet so its effects can
// be checked right after send returns.
class StreamSessionControlTest : public ::testing::Test, public SessionHarness {
protected:
    Viewer v = connect(TransportKind::lan);

    void send(const M& message, const StreamSessionPtr& session) {
        // The lambda captures message and session by reference, which works only because onNet
        // runs it before send returns.
        onNet([&] { session->handle(message); });
    }
};

// The same eleven messages go to one session twice: in view mode none may reach the input backend,
// and after switching to control they must.
TEST_F(StreamSessionControlTest, InputActsInControlModeOnly) {
    const std::vector<M> messages = {
        M{M::PointerMove{0.5, 0.5}},
        M{M::PointerButton{PointerButton::left, true, 0.5, 0.5}},
        M{M::PointerButton{PointerButton::left, false, 0.5, 0.5}},
        M{M::Scroll{0, 10, ScrollPhase::changed}},
        M{M::Key{0, true, 0}},
        M{M::Key{0, false, 0}},
        M{M::KeyStroke{8, InputInjector::kCommand}},
        M{M::Text{"hi"}},
        M{M::Clipboard{Clip{"x", std::nullopt}}},
        M{M::PasteClip{Clip{"x", std::nullopt}}},
        M{M::ExtendDisplay{1180, 820, 2, 264}},
    };
    // view mode is the baseline, so the first pass checks that every input kind, including
    // clipboard, paste and display requests, is dropped.
    auto watching = startSession(v, SessionMode::view);
    for (const auto& message : messages) send(message, watching);
    // take() drains the fake backend, so this also clears anything queued before the mode switch.
    EXPECT_TRUE(input->take().empty());

    send(M{M::SetMode{SessionMode::control}}, watching);
    for (const auto& message : messages) send(message, watching);
    const auto events = input->take();
    ASSERT_FALSE(events.empty());
    // The first event is the pointer move at (0.5, 0.5), mapped to pixels of the 1920x1080 main
    // display: 0.5 × 1920 = 960 and 0.5 × 1080 = 540.
    EXPECT_EQ(events.front().kind, Kind::move);
    EXPECT_EQ(events.front().at, (Point{960, 540}));
}

// Leaving control mode must undo whatever the viewer still holds down (here one key and the right
// button), send a ControlState to the viewer and publish exactly one new snapshot.
TEST_F(StreamSessionControlTest, SetModeToViewReleasesEverythingAndTellsTheViewer) {
    auto session = startSession(v, SessionMode::control);
    send(M{M::Key{55, true, 0}}, session);
    send(M{M::PointerButton{PointerButton::right, true, 0.1, 0.1}}, session);
    // Drains the two down events so that `released` holds only what the mode change injects.
    input->take();
    const size_t published = snapshots.size();

    send(M{M::SetMode{SessionMode::view}}, session);
    const auto released = input->take();
    // Two releases, one for key 55 and one for the right button; pressing nothing else.
    ASSERT_EQ(released.size(), 2u);
    for (const auto& e : released) EXPECT_FALSE(e.down);
    EXPECT_EQ(v.messages<M::ControlState>().back().mode, SessionMode::view);
    ASSERT_EQ(snapshots.size(), published + 1);
    EXPECT_EQ(snapshots.back().mode, SessionMode::view);
}

// Key 55 is already down because the viewer pressed it. The stroke must not press or release
// Command again, or it would lift the viewer's held key; the release still carries the Command
// flag.
TEST_F(StreamSessionControlTest, KeyStrokeKeepsAModifierThatIsAlreadyHeld) {
    auto session = startSession(v, SessionMode::control);
    send(M{M::Key{55, true, 0}}, session);  // Command down by the viewer
    input->take();
    send(M{M::KeyStroke{8, InputInjector::kCommand}}, session);  // Command-C
    const auto events = input->take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, Kind::key);
    EXPECT_EQ(events[0].code, 8);
    EXPECT_TRUE(events[0].down);
    EXPECT_EQ(events[1].code, 8);
    EXPECT_FALSE(events[1].down);
    EXPECT_EQ(InputInjector::kCommand & events[1].flags, InputInjector::kCommand);
}

// Comparing with the terminal paste below, where Command|Shift gives 56 then 55, the order 59, 56,
// 55 presses Control, then Shift, then Command. They are released in exactly the reverse order
// around the single press and release of key 9.
TEST_F(StreamSessionControlTest, KeyStrokePressesMissingModifiersInOrderAndReleasesInReverse) {
    auto session = startSession(v, SessionMode::control);
    send(M{M::KeyStroke{9, InputInjector::kCommand | InputInjector::kShift | InputInjector::kControl}}, session);
    std::vector<std::pair<int, bool>> order;
    for (const auto& e : input->take()) order.emplace_back(e.code, e.down);
    EXPECT_EQ(order, (std::vector<std::pair<int, bool>>{
                         {59, true}, {56, true}, {55, true}, {9, true}, {9, false}, {55, false}, {56, false}, {59, false}}));
}

// A ping is answered in view mode too, and t comes back unchanged (1234.5 in, 1234.5 out).
TEST_F(StreamSessionControlTest, PingIsAnsweredWithTheSameTime) {
    auto session = startSession(v, SessionMode::view);
    send(M{M::Ping{1234.5}}, session);
    ASSERT_EQ(v.messages<M::Pong>().size(), 1u);
    EXPECT_EQ(v.messages<M::Pong>()[0].t, 1234.5);
}

// Stop records the ending reason but sends no Ended message. After that, even a Ping gets no Pong.
TEST_F(StreamSessionControlTest, StopEndsWithoutTellingTheViewer) {
    auto session = startSession(v, SessionMode::view);
    send(M{M::Stop{}}, session);
    EXPECT_EQ(endings, std::vector<std::string>{"Ended on iPhone"});
    EXPECT_TRUE(v.messages<M::Ended>().empty());
    send(M{M::Ping{1}}, session);
    EXPECT_TRUE(v.messages<M::Pong>().empty()) << "an ended session ignores every message";
}

// Display 2 is 3840x2160. It is captured at 2560x1440, the same 16:9 shape at 2560 wide, and that
// width reaches the video encoder and the snapshot too.
TEST_F(StreamSessionControlTest, SelectDisplaySwitchesCaptureAndSizeAndIgnoresUnknownIDs) {
    displays->setDisplays({{1, "Main", Rect{0, 0, 1920, 1080}, true}, {2, "Side", Rect{1920, 0, 3840, 2160}, false}});
    auto session = startSession(v, SessionMode::control);
    // Clears what the viewer received at start, so only HostInfo sent by SelectDisplay is counted.
    v.received->clear();
    const size_t configs = capture->configs.size();

    // An id missing from the display list changes neither the capture configs nor what the viewer
    // hears.
    send(M{M::SelectDisplay{5}}, session);
    EXPECT_EQ(capture->configs.size(), configs);
    EXPECT_TRUE(v.messages<M::HostInfo>().empty());

    send(M{M::SelectDisplay{2}}, session);
    EXPECT_EQ(capture->configs.back(), (CaptureConfig{2, 2560, 1440, false}));
    ASSERT_EQ(v.messages<M::HostInfo>().size(), 1u);
    EXPECT_EQ(v.messages<M::HostInfo>()[0].activeDisplay, 2u);
    EXPECT_EQ(video->opened.back().width, 2560);
    EXPECT_EQ(snapshots.back().displayID, 2u);
    EXPECT_EQ(snapshots.back().width, 2560);

    send(M{M::PointerMove{0.5, 0.5}}, session);
    // After the switch, pointer fractions map into display 2's bounds: x = 1920 + 0.5 × 3840 =
    // 3840, y = 0.5 × 2160 = 1080.
    EXPECT_EQ(input->take().back().at, (Point{1920 + 1920, 1080}));
}

// Even when the capture update fails ("busy"), the viewer's HostInfo and the snapshot both name
// display 2.
TEST_F(StreamSessionControlTest, FailedCaptureUpdateStillFollowsTheChosenDisplay) {
    displays->setDisplays({{1, "Main", Rect{0, 0, 1920, 1080}, true}, {2, "Side", Rect{1920, 0, 1280, 720}, false}});
    auto session = startSession(v, SessionMode::view);
    capture->updateError = "busy";
    send(M{M::SelectDisplay{2}}, session);
    EXPECT_EQ(v.messages<M::HostInfo>().back().activeDisplay, 2u);
    EXPECT_EQ(snapshots.back().displayID, 2u);
}

// In view mode both clipboard messages are ignored. In control mode Clipboard writes text but
// presses no keys.
TEST_F(StreamSessionControlTest, ClipboardFromTheViewerIsWrittenInControlModeOnly) {
    using Write = test::FakePasteboard::Write;
    auto session = startSession(v, SessionMode::view);
    send(M{M::Clipboard{Clip{"watching", std::nullopt}}}, session);
    send(M{M::PasteClip{Clip{"watching", std::nullopt}}}, session);
    EXPECT_TRUE(pasteboard->writes.empty());
    EXPECT_TRUE(input->take().empty());

    send(M{M::SetMode{SessionMode::control}}, session);
    send(M{M::Clipboard{Clip{"controlling", std::nullopt}}}, session);
    EXPECT_EQ(pasteboard->writes.back(), (Write{Write::Kind::text, bytesOf("controlling")}));
    EXPECT_TRUE(input->take().empty()) << "a clipboard message only writes";
    // After a second has passed, the session's watch on the pasteboard has had time to run, yet
    // the text the viewer sent is not sent back to it.
    advance(1);
    EXPECT_TRUE(v.messages<M::Clipboard>().empty()) << "the viewer's own clip does not come back";
}

// A paste writes the text first and then injects Command-V as 55 down, 9 down, 9 up, 55 up.
TEST_F(StreamSessionControlTest, PasteClipWritesThenPressesCommandV) {
    using Write = test::FakePasteboard::Write;
    auto session = startSession(v, SessionMode::control);
    send(M{M::PasteClip{Clip{"pasted", std::nullopt}}}, session);
    EXPECT_EQ(pasteboard->writes.back(), (Write{Write::Kind::text, bytesOf("pasted")}));
    std::vector<std::pair<int, bool>> keys;
    for (const auto& e : input->take()) keys.emplace_back(e.code, e.down);
    EXPECT_EQ(keys, (std::vector<std::pair<int, bool>>{{55, true}, {9, true}, {9, false}, {55, false}}));
}

// With focus watching on and a terminal focused, the paste adds Shift (56) around the Command (55)
// press. A clip the pasteboard refuses produces neither a write nor any keys.
TEST_F(StreamSessionControlTest, PasteClipPressesShiftTooInATerminalAndNothingForARefusedClip) {
    using Write = test::FakePasteboard::Write;
    watchFocus = true;
    FocusedElement terminal;
    terminal.role = FocusedElement::Role::terminal;
    accessibility->setFocused(terminal);
    auto session = startSession(v, SessionMode::control);
    // Drains events from startup so only the paste's keys are compared.
    input->take();
    send(M{M::PasteClip{Clip{"ls -l", std::nullopt}}}, session);
    std::vector<std::pair<int, bool>> keys;
    for (const auto& e : input->take()) keys.emplace_back(e.code, e.down);
    EXPECT_EQ(keys, (std::vector<std::pair<int, bool>>{{56, true}, {55, true}, {9, true}, {9, false}, {55, false},
                                                       {56, false}}));

    // A picture the clipboard refuses: what was copied stays, and is not pasted in its place.
    pasteboard->writes.clear();
    // A 1x1 PNG declaring 20000x20000 pixels is the refused picture.
    send(M{M::PasteClip{Clip{std::nullopt, test::withDeclaredSize(test::makePNG(1, 1), 20000, 20000)}}}, session);
    EXPECT_EQ(pasteboard->writes, std::vector<Write>{});
    EXPECT_TRUE(input->take().empty());
}

// pasteFlags is static and depends only on the focused element. Only the terminal role adds Shift;
// no known focus, and every other role, give Command alone.
TEST(StreamSessionPasteKeys, ControlShiftVInATerminalControlVElsewhere) {
    using Role = FocusedElement::Role;
    constexpr std::uint64_t kControlV = InputInjector::kCommand;  // Command is Control on this desktop
    constexpr std::uint64_t kControlShiftV = InputInjector::kCommand | InputInjector::kShift;
    auto focusedOn = [](Role role) {
        FocusedElement element;
        element.role = role;
        return std::optional<FocusedElement>(element);
    };
    struct Case {
        const char* name;
        std::optional<FocusedElement> focused;
        std::uint64_t flags;
    };
    const std::vector<Case> cases = {
        {"nothing known to have the focus", std::nullopt, kControlV},
        {"a terminal", focusedOn(Role::terminal), kControlShiftV},
        {"a text entry", focusedOn(Role::entry), kControlV},
        {"a text view", focusedOn(Role::text), kControlV},
        {"a web page", focusedOn(Role::document), kControlV},
        {"a button", focusedOn(Role::other), kControlV},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StreamSession::pasteFlags(c.focused), c.flags);
    }
}

// Both messages are queued on net before run(). The test requires the write to land while no key
// events are injected, even though the paste is handled first.
TEST_F(StreamSessionControlTest, PasteClipThenViewModeAtOnceWritesButPastesNothing) {
    using Write = test::FakePasteboard::Write;
    auto session = startSession(v, SessionMode::control);
    net->async([&] { session->handle(M{M::PasteClip{Clip{"late", std::nullopt}}}); });
    net->async([&] { session->handle(M{M::SetMode{SessionMode::view}}); });
    run();
    EXPECT_EQ(pasteboard->writes.back(), (Write{Write::Kind::text, bytesOf("late")}));
    EXPECT_TRUE(input->take().empty());
}

// Only copies made while the session lives reach the viewer. Text on the pasteboard before start
// is not sent, a copy within 0.5 s of advance is, and a copy after end is not.
TEST_F(StreamSessionControlTest, CopiesOnThisComputerReachTheViewerWhileTheSessionLives) {
    pasteboard->copyText("there before");
    auto session = startSession(v, SessionMode::view);
    advance(1);
    EXPECT_TRUE(v.messages<M::Clipboard>().empty());

    pasteboard->copyText("copied here");
    advance(0.5);
    ASSERT_EQ(v.messages<M::Clipboard>().size(), 1u);
    EXPECT_EQ(v.messages<M::Clipboard>()[0].clip, (Clip{"copied here", std::nullopt}));

    // After end, run() lets the end complete before the next copy is made.
    session->end("Ended on the Mac", true);
    run();
    pasteboard->copyText("after the end");
    advance(1);
    EXPECT_EQ(v.messages<M::Clipboard>().size(), 1u);
}

}  // namespace
}  // namespace brivel::sessiontest
