// Extra displays on the tests' wide X server: a screen of 7424x2048 whose main monitor is
// 1920x1080 at the origin, so that two tablet-sized displays fit beside it.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "EarlierRun.hpp"
#include "Services.hpp"
#include "support/desktop/ChangeWatch.hpp"
#include "support/desktop/XClient.hpp"
#include "support/desktop/XServers.hpp"
#include "platform/linux/x11/X11Displays.hpp"
#include "platform/linux/x11/X11ScreenCapture.hpp"
#include "platform/linux/x11/XTestInputBackend.hpp"

namespace brivel {
namespace {

using namespace std::chrono_literals;

using test::listMonitors;
using test::OnServer;

template <class Condition>
bool eventually(Condition condition, std::chrono::seconds limit = 10s) {
    return test::within(limit, condition);
}

class X11VirtualDisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The rest of the suite relies on the main monitor being alone at this point: only then
        // does the first added display land at x = 1920.
        BRIVEL_REQUIRE_SERVICE("BRIVEL_TEST_DISPLAY_WIDE", "The wide test X server");
        std::string error;
        displays = X11Displays::create(error);
        ASSERT_TRUE(displays) << error;
        ASSERT_EQ(displays->list().size(), 1u) << "the wide server starts with its main monitor alone";
    }

    void TearDown() override {
        // Removes every display that is not the primary one, so a test that failed before its own
        // removal does not shift where the next test's displays are placed. If SetUp failed before
        // displays was set, the empty vector makes this loop do nothing.
        for (const auto& display : displays ? displays->list() : std::vector<DisplayDescription>{})
            if (!display.primary) displays->removeVirtualDisplay(display.id);
    }

    // Declared before displays, so as a member it is destroyed after displays is.
    OnServer wide{"BRIVEL_TEST_DISPLAY_WIDE"};
    std::shared_ptr<X11Displays> displays;
};

TEST_F(X11VirtualDisplayTest, ATabletDisplayStandsRightOfTheOthersAndGoesAgain) {
    // The display is 2732x2048 pixels at scale 2. The point size checked below is pixels divided
    // by that scale: 2732 / 2 = 1366 and 2048 / 2 = 1024.
    auto added = displays->addVirtualDisplay({"Test iPad (Mirrova)", 42, 2732, 2048, 2, 264});
    ASSERT_TRUE(added.error.empty()) << added.error;
    const auto display = displays->find(added.id);
    ASSERT_TRUE(display);
    // x is 1920 because the main monitor is 1920 wide and starts at the origin.
    EXPECT_EQ(display->bounds, (Rect{1920, 0, 2732, 2048})) << "right of Main, top-aligned with it";
    EXPECT_EQ(display->name, "Test iPad (Mirrova)");
    EXPECT_EQ(display->pointWidth(), 1366);
    EXPECT_EQ(display->pointHeight(), 1024);

    // The name with 42 and the width, the height, and the offset are searched for as separate
    // pieces rather than as one whole line.
    const std::string monitors = listMonitors();
    EXPECT_NE(monitors.find("Test iPad (Mirrova) 42 2732/"), std::string::npos) << monitors;
    EXPECT_NE(monitors.find("x2048/"), std::string::npos) << monitors;
    EXPECT_NE(monitors.find("+1920+0"), std::string::npos) << monitors;

    ASSERT_TRUE(displays->removeVirtualDisplay(added.id));
    EXPECT_EQ(listMonitors().find("Test iPad"), std::string::npos) << "the monitor is gone";
    EXPECT_EQ(displays->list().size(), 1u);
}

TEST_F(X11VirtualDisplayTest, CaptureAndThePointerReachIt) {
    auto added = displays->addVirtualDisplay({"Test iPad (Mirrova)", 42, 2732, 2048, 2, 264});
    ASSERT_TRUE(added.error.empty()) << added.error;
    test::XClient client;
    ASSERT_TRUE(client.connected());
    // A solid 0x00ff00 window covers exactly the new display, so any pixel captured from it has a
    // known colour.
    client.openWindow(1920, 0, 2732, 2048, 0x00ff00);

    // The whole display, at its full pixel size.
    auto capture = std::make_shared<X11ScreenCapture>(SoundCaptureFactory{});
    std::mutex mutex;
    std::condition_variable arrived;
    // The outer optional stays empty until the start callback runs. An empty inner optional means
    // the start succeeded, and a string in it is the error.
    std::optional<std::optional<std::string>> started;
    PixelBufferPtr frame;
    bool stopped = false;
    // Only the first frame is kept. Later frames still notify, but they leave frame as it is.
    capture->onFrame = [&](ScreenFrame f) {
        std::lock_guard lock(mutex);
        if (!frame) frame = std::move(f.buffer);
        arrived.notify_all();
    };
    capture->start({added.id, 0, 0, false}, makeThreadQueue("brivel.capture"), makeThreadQueue("brivel.audio"),
                   [&](std::optional<std::string> error) {
                       std::lock_guard lock(mutex);
                       started = error;
                       arrived.notify_all();
                   });
    {
        std::unique_lock lock(mutex);
        // The wait ends after at most 20 seconds, or as soon as the start was reported together
        // with either an error or a frame. A start error therefore ends the wait without any
        // frame.
        ASSERT_TRUE(arrived.wait_for(lock, 20s, [&] { return started.has_value() && (*started || frame); }));
        ASSERT_FALSE(*started) << **started;
        EXPECT_EQ(frame->width(), 2732);
        EXPECT_EQ(frame->height(), 2048);
        // BT.709 limited-range luma of pure green.
        EXPECT_NEAR(frame->luma()[size_t(frame->lumaStride()) * 1024 + 1366], 173, 3);
    }
    // The test waits for the stop callback, so the capture is finished before the pointer test
    // starts.
    capture->stop([&] {
        std::lock_guard lock(mutex);
        stopped = true;
        arrived.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(arrived.wait_for(lock, 20s, [&] { return stopped; }));
    }

    // Synthetic input goes where a local mouse would: into the new display.
    std::string error;
    auto input = XTestInputBackend::create(error);
    ASSERT_TRUE(input) << error;
    // The middle of the new display in root pixels: its left edge 1920 plus half its width, 1366,
    // and half its height, 1024.
    const Point middle{1920 + 1366, 1024};
    input->movePointer(middle, InputBackend::Drag::none, 0);
    // The failure message prints only the x coordinate, or -1 when no pointer location is
    // reported.
    EXPECT_TRUE(eventually([&] { return displays->pointerLocation() == middle; }))
        << "the pointer is at " << displays->pointerLocation().value_or(Point{-1, -1}).x;
}

// Two viewers asking at the same moment: each gets a display, side by side, neither on the other.
TEST_F(X11VirtualDisplayTest, TwoAtOnceStandSideBySide) {
    // Each thread writes only its own slot, and both are joined before either slot is read.
    Displays::AddResult results[2];
    std::thread first([&] { results[0] = displays->addVirtualDisplay({"One (Mirrova)", 1, 2732, 2048, 2, 264}); });
    std::thread second([&] { results[1] = displays->addVirtualDisplay({"Two (Mirrova)", 2, 2732, 2048, 2, 264}); });
    first.join();
    second.join();
    ASSERT_TRUE(results[0].error.empty()) << results[0].error;
    ASSERT_TRUE(results[1].error.empty()) << results[1].error;
    auto a = displays->find(results[0].id)->bounds, b = displays->find(results[1].id)->bounds;
    // Which thread is placed first is not fixed, so the two displays are ordered by x before
    // comparing.
    if (a.x > b.x) std::swap(a, b);
    EXPECT_EQ(a, (Rect{1920, 0, 2732, 2048}));
    // 4652 = 1920 + 2732. The pair ends at 7384, inside the 7424-wide screen, while a third
    // display would need to reach 10116.
    EXPECT_EQ(b, (Rect{4652, 0, 2732, 2048}));

    // The screen holds no third.
    EXPECT_FALSE(displays->addVirtualDisplay({"Three (Mirrova)", 3, 2732, 2048, 2, 264}).error.empty());
}

// An X server whose driver offers virtual heads (Xorg's dummy driver: DUMMY0 shows a
// 2048x1536 screen, DUMMY1 to DUMMY15 are free): the display takes a free head, and the screen
// grows for it and shrinks back after.
class X11VirtualHeadTest : public ::testing::Test {
protected:
    void SetUp() override {
        BRIVEL_REQUIRE_SERVICE("BRIVEL_TEST_DISPLAY_DUMMY", "The test X server with the dummy driver");
        std::string error;
        displays = X11Displays::create(error);
        ASSERT_TRUE(displays) << error;
    }

    // Runs the xrandr command with stderr merged into its output and returns an empty string if
    // the pipe cannot open. fgets null-terminates each chunk of up to 255 characters, so longer
    // lines arrive split but are joined intact.
    static std::string xrandr() {
        std::string out;
        FILE* pipe = popen("xrandr 2>&1", "r");
        if (!pipe) return out;
        std::array<char, 256> chunk;
        while (fgets(chunk.data(), int(chunk.size()), pipe)) out += chunk.data();
        pclose(pipe);
        return out;
    }

    OnServer dummy{"BRIVEL_TEST_DISPLAY_DUMMY"};
    std::shared_ptr<X11Displays> displays;
};

TEST_F(X11VirtualHeadTest, ADisplayTakesAFreeHeadAndTheScreenGrowsForIt) {
    const auto before = displays->list();
    ASSERT_EQ(before.size(), 1u);
    const Rect main = before[0].bounds;
    // Before anything is added, xrandr's current screen size equals the main monitor's bounds.
    ASSERT_NE(xrandr().find("current " + std::to_string(int(main.width)) + " x " + std::to_string(int(main.height))),
              std::string::npos);

    auto added = displays->addVirtualDisplay({"Test iPad (Mirrova)", 42, 2732, 2048, 2, 264});
    ASSERT_TRUE(added.error.empty()) << added.error;
    const auto display = displays->find(added.id);
    ASSERT_TRUE(display);
    EXPECT_EQ(display->bounds, (Rect{main.maxX(), main.y, 2732, 2048}));
    EXPECT_EQ(display->name, "Test iPad (Mirrova)");
    EXPECT_EQ(display->scale, 2);
    const std::string grown = xrandr();
    // The screen widens by exactly the new width and takes the display's height of 2048. With the
    // 2048x1536 main monitor named above, that is "current 4780 x 2048".
    EXPECT_NE(grown.find("current " + std::to_string(int(main.maxX()) + 2732) + " x 2048"), std::string::npos) << grown;
    // DUMMY1 is the first free head. The display stands at the main monitor's right edge, at y 0.
    EXPECT_NE(grown.find("DUMMY1 connected 2732x2048+" + std::to_string(int(main.maxX())) + "+0"), std::string::npos)
        << grown;

    // A second one takes the next head.
    auto second = displays->addVirtualDisplay({"Test iPad (Mirrova)", 43, 1280, 960, 1, 132});
    ASSERT_TRUE(second.error.empty()) << second.error;
    // The second display is placed right of the first, at main.maxX() + 2732.
    EXPECT_EQ(displays->find(second.id)->bounds, (Rect{main.maxX() + 2732, main.y, 1280, 960}));

    EXPECT_TRUE(displays->removeVirtualDisplay(added.id));
    EXPECT_TRUE(displays->removeVirtualDisplay(second.id));
    const std::string after = xrandr();
    EXPECT_NE(after.find("current " + std::to_string(int(main.width)) + " x " + std::to_string(int(main.height))),
              std::string::npos)
        << after;
    // Removing the displays also deletes the mode created for the 2732x2048 head.
    EXPECT_EQ(after.find("2732x2048_60"), std::string::npos) << "the mode is gone too: " << after;
    EXPECT_EQ(displays->list(), before);
}

// A run killed with its display on a head: the next start switches the head off, takes its
// mode away and shrinks the screen back.
TEST_F(X11VirtualHeadTest, AStartRemovesTheHeadAKilledRunLeft) {
    const auto before = displays->list();
    ASSERT_EQ(before.size(), 1u);
    const Rect main = before[0].bounds;
    test::EarlierRun earlier("Killed (Mirrova)");
    ASSERT_TRUE(earlier.displayID()) << earlier.error();
    // The earlier run's display shows up in xrandr as a 640x480_60 mode.
    ASSERT_NE(xrandr().find("640x480_60"), std::string::npos) << xrandr();

    earlier.kill();
    // The mode is still present after the kill, so any cleanup seen below comes from the next
    // start, not from the server.
    ASSERT_NE(xrandr().find("640x480_60"), std::string::npos) << "the server let the head go by itself";
    std::string error;
    // Each attempt creates a fresh X11Displays, which is the start expected to do the cleanup. The
    // check passes once a start lists exactly what was there before.
    EXPECT_TRUE(test::ChangeWatch().windows().until([&] {
        auto start = X11Displays::create(error);
        return start && start->list() == before;
    })) << xrandr();
    const std::string after = xrandr();
    EXPECT_EQ(after.find("640x480_60"), std::string::npos) << "the mode is gone too: " << after;
    EXPECT_NE(after.find("current " + std::to_string(int(main.width)) + " x " + std::to_string(int(main.height))),
              std::string::npos)
        << after;
}

TEST_F(X11VirtualHeadTest, RefusesWhatTheScreenCannotGrowTo) {
    // The screen stops at 32767 pixels a side.
    auto added = displays->addVirtualDisplay({"Huge (Mirrova)", 1, 32000, 2048, 1, 96});
    EXPECT_EQ(added.id, 0u);
    EXPECT_FALSE(added.error.empty());
    EXPECT_EQ(displays->list().size(), 1u);
}

}  // namespace
}  // namespace brivel
