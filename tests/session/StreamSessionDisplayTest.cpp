// The extra display a viewer in control mode asks for: made beside the others, waited for,
// captured, and gone again with the session.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/Log.hpp"
#include "session/SessionHarness.hpp"

namespace brivel::sessiontest {
namespace {

using M = ControlMessage;

// Id of the main display in the fake desktop; extras() treats every other id as a display the
// sessions made.
constexpr std::uint32_t kMain = 1;
// The notice the viewer gets for any refused extend request, whether the session or the desktop
// refused it.
const std::string kRefused = "This Mac couldn't add a display for Pocket.";
// The notice sent once after the made display never appears in the list.
const std::string kNotUp = "The new display didn't come up. Try again.";

// Fixture that also collects log lines: error-level lines go into errors and all others into
// infos, so tests can check exactly what was logged.
class StreamSessionDisplayTest : public ::testing::Test, public SessionHarness {
protected:
    StreamSessionDisplayTest() {
        // The sink captures this, so it must be removed before the fixture's vectors are
        // destroyed.
        log::setSink([this](log::Level level, std::string_view line) {
            (level == log::Level::error ? errors : infos).emplace_back(line);
        });
    }
    // Resetting to an empty sink keeps later tests from logging into a destroyed fixture.
    ~StreamSessionDisplayTest() override { log::setSink({}); }

    void send(const M& message, const StreamSessionPtr& session) {
        onNet([&] { session->handle(message); });
    }
    // Defaults of scale 2 and 264 ppi match the tablet display most tests ask for.
    static M extend(std::int64_t width, std::int64_t height, std::int64_t scale = 2, double ppi = 264) {
        return M{M::ExtendDisplay{width, height, scale, ppi}};
    }
    std::vector<std::string> notices(const Viewer& viewer) const {
        std::vector<std::string> out;
        for (const auto& notice : viewer.messages<M::Notice>()) out.push_back(notice.text);
        return out;
    }
    // Lists the displays with the main one removed. After a session ends, an empty result means
    // its display was removed.
    std::vector<DisplayDescription> extras() {
        auto list = displays->list();
        std::erase_if(list, [](const DisplayDescription& d) { return d.id == kMain; });
        return list;
    }

    Viewer v = connect(TransportKind::lan);
    std::vector<std::string> infos, errors;
};

// A 2732x2048 request at scale 2 becomes one display placed right of main at x 1920. It is
// captured, listed in points, and removed only when the session ends.
TEST_F(StreamSessionDisplayTest, ATabletDisplayIsMadeBesideTheMainOneAndCaptured) {
    auto session = startSession(v);
    v.received->clear();
    send(extend(2732, 2048), session);

    const auto requests = displays->addedRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].name, "Pocket (Mirrova)");
    // The serial comes from the session id text, so the same session asks with the same serial.
    EXPECT_EQ(requests[0].serial, VirtualDisplay::serial("phone-1"));
    EXPECT_EQ(requests[0].width, 2732);
    EXPECT_EQ(requests[0].height, 2048);
    EXPECT_EQ(requests[0].scale, 2);
    EXPECT_EQ(requests[0].pixelsPerInch, 264);
    const auto made = extras();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].bounds, (Rect{1920, 0, 2732, 2048}));

    // Captured at its pixels, within what the transport carries; listed in points.
    EXPECT_EQ(capture->configs.back().displayID, made[0].id);
    // The capture is scaled to 2560 wide: 2048 × 2560 / 2732 ≈ 1918.97, which becomes 1918, so
    // rounding is downward.
    EXPECT_EQ(video->opened.back().width, 2560);
    EXPECT_EQ(video->opened.back().height, 1918);
    // The new layout first (still on the main display), then the switch.
    const auto info = v.messages<M::HostInfo>();
    // Two HostInfo messages: the layout with the new display while main is still active, then the
    // switch to it.
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[0].activeDisplay, kMain);
    EXPECT_EQ(info[1].activeDisplay, made[0].id);
    ASSERT_EQ(info[1].displays.size(), 2u);
    EXPECT_EQ(info[1].displays[0], (DisplayInfo{kMain, "Main", 1920, 1080}));
    // Pixels divided by scale 2: 2732 / 2 = 1366 and 2048 / 2 = 1024.
    EXPECT_EQ(info[1].displays[1], (DisplayInfo{made[0].id, "Pocket (Mirrova)", 1366, 1024}));
    EXPECT_TRUE(snapshots.back().isVirtual);
    EXPECT_EQ(snapshots.back().displayID, made[0].id);

    send(M{M::PointerMove{0.5, 0.5}}, session);
    // Pointer fractions map into the display's pixel bounds: 1920 + 0.5 × 2732 = 3286 and 0.5 ×
    // 2048 = 1024.
    EXPECT_EQ(input->take().back().at, (Point{1920 + 1366, 1024}));

    EXPECT_EQ(infos, (std::vector<std::string>{"Extra display asked for: 2732x2048 @2x",
                                               "Second display added: 1366x1024 points"}));
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(notices(v).empty());

    // Back on the main display the session is no longer virtual; the display stays until the end.
    send(M{M::SelectDisplay{kMain}}, session);
    EXPECT_FALSE(snapshots.back().isVirtual);
    // Switching back to main left the display in place; only end removes it, and removedDisplays
    // names exactly that id.
    session->end("Ended on iPhone", false);
    run();
    EXPECT_TRUE(extras().empty());
    EXPECT_EQ(displays->removedDisplays(), std::vector<std::uint32_t>{made[0].id});
}

// Odd sizes lose one pixel: 1367x1025 becomes 1366x1024, and at scale 1 the listed points equal
// the pixels.
TEST_F(StreamSessionDisplayTest, SizesAreRoundedDownToEvenPixels) {
    auto session = startSession(v);
    send(extend(1367, 1025, 1, 132), session);
    ASSERT_EQ(extras().size(), 1u);
    EXPECT_EQ(extras()[0].bounds, (Rect{1920, 0, 1366, 1024}));
    EXPECT_EQ(infos.back(), "Second display added: 1366x1024 points");
}

// Each case must yield exactly one refusal notice and one error line, and leave no display,
// capture config, snapshot or HostInfo behind. Only the last case reaches the desktop.
TEST_F(StreamSessionDisplayTest, RefusedRequestsGetTheNoticeAndChangeNothingElse) {
    constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* what;
        M message;
        bool reachesTheDesktop;
    } cases[] = {
        {"639 wide", extend(639, 480), false},
        {"479 high", extend(640, 479), false},
        {"scale 3", extend(1280, 960, 3), false},
        {"scale 0", extend(1280, 960, 0), false},
        {"width 2^32", extend(std::int64_t(1) << 32, 2048), false},
        {"the largest width", extend(kHuge, kHuge), false},
        {"NaN ppi", extend(1280, 960, 2, std::nan("")), false},
        {"infinite ppi", extend(1280, 960, 2, std::numeric_limits<double>::infinity()), false},
        {"no ppi", extend(1280, 960, 2, 0), false},
        {"too big for the free room", extend(2732, 2048), true},
    };
    // A 3200x1200 screen leaves 1280x1200 beside main, too small for a 2732x2048 display, so the
    // last case is refused by the desktop rather than by the session.
    displays->screen = Rect{0, 0, 3200, 1200};
    auto session = startSession(v);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        v.received->clear();
        errors.clear();
        const auto configs = capture->configs;
        const size_t published = snapshots.size();
        const size_t asked = displays->addedRequests().size();

        send(c.message, session);
        EXPECT_EQ(notices(v), std::vector<std::string>{kRefused});
        EXPECT_EQ(errors, std::vector<std::string>{"Extra display: the X server refused to create it"});
        // Invalid sizes, scales and ppi values are stopped before any request reaches the desktop,
        // yet they still log the same error as a desktop refusal.
        EXPECT_EQ(displays->addedRequests().size(), asked + (c.reachesTheDesktop ? 1 : 0));
        EXPECT_TRUE(extras().empty());
        EXPECT_EQ(capture->configs, configs);
        EXPECT_EQ(snapshots.size(), published);
        EXPECT_TRUE(v.messages<M::HostInfo>().empty());
    }
    // The session goes on.
    send(M{M::Ping{3}}, session);
    EXPECT_EQ(v.messages<M::Pong>().size(), 1u);
    EXPECT_TRUE(endings.empty());
    // Every request is logged before it is checked. infos[5] belongs to the sixth case, with its
    // full int64 width and height.
    EXPECT_EQ(infos.front(), "Extra display asked for: 639x480 @2x");
    EXPECT_EQ(infos[5], "Extra display asked for: 9223372036854775807x9223372036854775807 @2x");
}

// In view mode an extend request is dropped without a request to the desktop, a notice or a log
// line.
TEST_F(StreamSessionDisplayTest, WatchingOnlyAsksForNothing) {
    auto session = startSession(v, SessionMode::view);
    send(extend(2732, 2048), session);
    EXPECT_TRUE(displays->addedRequests().empty());
    EXPECT_TRUE(notices(v).empty());
    EXPECT_TRUE(infos.empty());
    EXPECT_EQ(capture->configs.back().displayID, kMain);
}

// The desktop made it but never lists it: ten more looks 0.4 s apart, then it goes and the
// viewer hears once.
TEST_F(StreamSessionDisplayTest, ADisplayThatNeverComesUpIsRemovedAfterTheLastLook) {
    // The fake creates displays but leaves them out of list(), so the session keeps looking.
    displays->hideAddedDisplays = true;
    auto session = startSession(v);
    int looks = 0;
    displays->onList = [&] { ++looks; };
    send(extend(2732, 2048), session);
    ASSERT_EQ(displays->addedRequests().size(), 1u);
    // Counting starts after the request and the first look, so later looks come from the wait.
    const int first = looks;  // the first look, and the new layout's hostInfo

    // Looks come 0.4 s apart, so by 3.9 s only nine have happened (at 0.4 through 3.6).
    advance(3.9);
    EXPECT_EQ(looks - first, 9);
    EXPECT_TRUE(displays->removedDisplays().empty());
    EXPECT_TRUE(notices(v).empty());

    // At 4.1 s the tenth look at 4.0 has happened, the display is removed, and the viewer gets
    // kNotUp once.
    advance(0.2);
    EXPECT_GE(looks - first, 10);
    EXPECT_EQ(displays->removedDisplays().size(), 1u);
    EXPECT_EQ(notices(v), std::vector<std::string>{kNotUp});
    const int after = looks;
    advance(5);
    EXPECT_EQ(looks, after) << "no more looks";
    EXPECT_EQ(notices(v).size(), 1u);
    EXPECT_EQ(capture->configs.back().displayID, kMain);
    EXPECT_FALSE(snapshots.back().isVirtual);
}

// Once end has removed the waiting display, the remaining looks neither remove it again nor send a
// notice to the viewer.
TEST_F(StreamSessionDisplayTest, NoNoticeOnceTheSessionHasEndedDuringTheWait) {
    displays->hideAddedDisplays = true;
    auto session = startSession(v);
    send(extend(2732, 2048), session);
    advance(2);
    session->end("Ended on iPhone", false);
    run();
    EXPECT_EQ(displays->removedDisplays().size(), 1u) << "the end removes it";
    advance(10);
    EXPECT_TRUE(notices(v).empty());
    EXPECT_EQ(displays->removedDisplays().size(), 1u);
}

// Whichever comes first, no display outlives the session.
TEST_F(StreamSessionDisplayTest, AnEndRacingTheRequestLeavesNoDisplay) {
    {
        // The first block ends the session after the request is queued on net but before it
        // reaches the desktop, so no display is ever asked for.
        auto session = startSession(v);
        net->async([&] { session->handle(extend(2732, 2048)); });
        net->runPending();
        // Ended after the request, before the main queue gets to it.
        session->end("Ended on iPhone", false);
        run();
        EXPECT_TRUE(displays->addedRequests().empty());
    }
    {
        // The second block ends the session after its display exists; end must remove it.
        auto other = connect(TransportKind::lan);
        auto session = startSession(other);
        onNet([&] { session->handle(extend(2732, 2048)); });
        ASSERT_EQ(extras().size(), 1u);
        session->end("Ended on iPhone", false);
        run();
        EXPECT_TRUE(extras().empty());
    }
}

// A second request after switching to main reuses the existing display at its existing size: no
// new request, the same bounds, and capture moves back to it.
TEST_F(StreamSessionDisplayTest, AskingAgainGoesBackToTheSameDisplayAtItsSize) {
    auto session = startSession(v);
    send(extend(2732, 2048), session);
    const auto made = extras();
    ASSERT_EQ(made.size(), 1u);
    send(M{M::SelectDisplay{kMain}}, session);
    EXPECT_EQ(capture->configs.back().displayID, kMain);

    send(extend(1280, 960, 1, 132), session);
    EXPECT_EQ(displays->addedRequests().size(), 1u);
    EXPECT_EQ(extras(), made);
    EXPECT_EQ(capture->configs.back().displayID, made[0].id);
    EXPECT_TRUE(snapshots.back().isVirtual);
    EXPECT_EQ(v.messages<M::HostInfo>().back().activeDisplay, made[0].id);
}

// When the made display disappears from the layout, the next request asks the desktop again and
// gets a display with a new id.
TEST_F(StreamSessionDisplayTest, ADisplayGoneOfflineIsReplaced) {
    auto session = startSession(v);
    send(extend(2732, 2048), session);
    const auto made = extras();
    ASSERT_EQ(made.size(), 1u);
    send(M{M::SelectDisplay{kMain}}, session);
    // Someone else took it away.
    displays->setDisplays({{kMain, "Main", Rect{0, 0, 1920, 1080}, true}});
    run();

    send(extend(2732, 2048), session);
    EXPECT_EQ(displays->addedRequests().size(), 2u);
    const auto now = extras();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0].id, made[0].id);
    EXPECT_EQ(capture->configs.back().displayID, now[0].id);
    EXPECT_TRUE(snapshots.back().isVirtual);
}

// Two viewers at the same moment: one display each, side by side.
TEST_F(StreamSessionDisplayTest, TwoSessionsAskingAtOnceGetOneDisplayEach) {
    auto first = startSession(v);
    auto w = connect(TransportKind::lan, "Slate");
    auto secondCapture = std::make_shared<test::FakeScreenCapture>();
    auto deps = dependencies();
    deps.makeCapture = [secondCapture] { return secondCapture; };
    // The session id "tablet-2" and the viewer name "Slate" give this display its own serial and
    // name.
    auto second = StreamSession::create("tablet-2", w.host, SessionMode::control, false, net, deps);
    second->start(std::nullopt, [](std::optional<std::string>) {});
    run();

    net->async([&] { first->handle(extend(2732, 2048)); });
    net->async([&] { second->handle(extend(2732, 2048)); });
    run();

    const auto made = extras();
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0].bounds, (Rect{1920, 0, 2732, 2048}));
    EXPECT_EQ(made[1].bounds, (Rect{4652, 0, 2732, 2048}));
    EXPECT_EQ(made[0].name, "Pocket (Mirrova)");
    EXPECT_EQ(made[1].name, "Slate (Mirrova)");
    EXPECT_EQ(capture->configs.back().displayID, made[0].id);
    EXPECT_EQ(secondCapture->configs.back().displayID, made[1].id);
    // Ending the second session removes only its own display.
    second->end("Test over", false);
    run();
    EXPECT_EQ(extras().size(), 1u);
}

// Known FNV-1a 32-bit values: the empty string hashes to the offset basis 2166136261. The last two
// checks show the result is stable for one text and differs for another.
TEST(VirtualDisplaySerial, IsFnv1aOfTheTextNeverBelowTwo) {
    EXPECT_EQ(VirtualDisplay::serial(""), 2166136261u);
    EXPECT_EQ(VirtualDisplay::serial("a"), 0xe40c292cu);
    EXPECT_EQ(VirtualDisplay::serial("foobar"), 0xbf9cf968u);
    EXPECT_EQ(VirtualDisplay::serial("phone-1"), VirtualDisplay::serial("phone-1"));
    EXPECT_NE(VirtualDisplay::serial("phone-1"), VirtualDisplay::serial("phone-2"));
}

}  // namespace
}  // namespace brivel::sessiontest
