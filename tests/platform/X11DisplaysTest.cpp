#include "platform/linux/x11/X11Displays.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "EarlierRun.hpp"
#include "Services.hpp"
#include "support/desktop/ChangeWatch.hpp"
#include "support/desktop/XClient.hpp"
#include "support/desktop/XServers.hpp"

namespace brivel {
namespace {

DisplayDescription display(std::uint32_t id, Rect bounds, bool primary = false) {
    return {id, "D" + std::to_string(id), bounds, primary};
}

TEST(PlaceBesideOthers, RightOfTheRightmostAtTheMainDisplaysTop) {
    struct Case {
        std::vector<DisplayDescription> list;
        Point expected;
    } cases[] = {
        {{display(1, {0, 0, 1920, 1080}, true)}, {1920, 0}},
        // A display further right, lower and smaller still sets the x; the main one the y.
        {{display(1, {0, 200, 1920, 1080}, true), display(2, {1920, 0, 2560, 1440})}, {4480, 200}},
        {{display(1, {1920, 0, 1280, 720}), display(2, {0, 0, 1920, 1080}, true)}, {3200, 0}},
        {{}, {0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(placeBesideOthers(c.list), c.expected);
}

TEST(MainDisplay, IsThePrimaryElseTheOneAtTheOriginElseTheFirst) {
    struct Case {
        std::vector<DisplayDescription> list;
        std::optional<std::uint32_t> expected;
    } cases[] = {
        {{display(1, {0, 0, 10, 10}), display(2, {10, 0, 10, 10}, true)}, 2},
        {{display(1, {10, 0, 10, 10}), display(2, {0, 0, 10, 10})}, 2},
        {{display(1, {10, 0, 10, 10}), display(2, {20, 0, 10, 10})}, 1},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto main = mainDisplayOf(c.list);
        EXPECT_EQ(main ? std::optional(main->id) : std::nullopt, c.expected);
    }
}

// Counts change notifications, which arrive on a queue of their own.
struct ChangeCounter {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;

    void note() {
        std::lock_guard lock(mutex);
        ++count;
        changed.notify_all();
    }
    int current() {
        std::lock_guard lock(mutex);
        return count;
    }
    bool waitFor(int atLeast) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(3), [&] { return count >= atLeast; });
    }
};

class X11DisplaysTest : public ::testing::Test {
protected:
    void SetUp() override {
        BRIVEL_REQUIRE_X();
        std::string error;
        displays = X11Displays::create(error);
        ASSERT_TRUE(displays) << error;
    }

    std::shared_ptr<X11Displays> displays;
};

TEST_F(X11DisplaysTest, ListsTheMonitorsWithTheMainOneFirst) {
    auto list = displays->list();
    ASSERT_FALSE(list.empty());
    auto main = displays->mainDisplay();
    ASSERT_TRUE(main);
    EXPECT_EQ(main->name, "Main");
    EXPECT_TRUE(main->primary);
    EXPECT_EQ(main->bounds, (Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(displays->mainDisplayID(), main->id);
    EXPECT_EQ(displays->find(main->id), main);
    EXPECT_FALSE(displays->find(0));
}

TEST_F(X11DisplaysTest, AddsExtraDisplaysBesideTheOthersAndTellsTheObservers) {
    ChangeCounter counter;
    auto queue = makeThreadQueue("test.displays");
    const auto observer = displays->observeChanges(queue, [&] { counter.note(); });

    // Two viewers of one name: the serial keeps their monitors apart.
    auto first = displays->addVirtualDisplay({"Pocket (Mirrova)", 7, 640, 480, 2, 264});
    ASSERT_TRUE(first.error.empty()) << first.error;
    EXPECT_TRUE(counter.waitFor(1));
    auto second = displays->addVirtualDisplay({"Pocket (Mirrova)", 8, 640, 480, 1, 96});
    ASSERT_TRUE(second.error.empty()) << second.error;
    auto one = displays->find(first.id), two = displays->find(second.id);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->name, "Pocket (Mirrova)");
    EXPECT_EQ(one->bounds, (Rect{1920, 0, 640, 480}));
    EXPECT_EQ(one->scale, 2);
    EXPECT_EQ(one->pointWidth(), 320);
    EXPECT_EQ(two->bounds, (Rect{2560, 0, 640, 480}));
    EXPECT_EQ(two->scale, 1);
    EXPECT_FALSE(one->primary);
    EXPECT_EQ(displays->mainDisplay()->name, "Main");

    // The screen ends at 3200: no room for a third.
    EXPECT_FALSE(displays->addVirtualDisplay({"Third", 9, 640, 480, 1, 96}).error.empty());
    EXPECT_FALSE(displays->addVirtualDisplay({"Pocket (Mirrova)", 7, 640, 480, 1, 96}).error.empty())
        << "one display per name and serial";

    const int before = counter.current();
    EXPECT_TRUE(displays->removeVirtualDisplay(first.id));
    EXPECT_TRUE(counter.waitFor(before + 1));
    EXPECT_FALSE(displays->find(first.id));
    EXPECT_FALSE(displays->removeVirtualDisplay(first.id));
    EXPECT_TRUE(displays->removeVirtualDisplay(second.id));
    EXPECT_FALSE(displays->removeVirtualDisplay(displays->mainDisplayID())) << "only displays it made";
    EXPECT_EQ(displays->list().size(), 1u);
    displays->removeObserver(observer);
}

TEST_F(X11DisplaysTest, RefusesWhatDoesNotFitTheFreeRoom) {
    const VirtualDisplayRequest refused[] = {
        {"Wide", 1, 1282, 720, 1, 96},   // 1920 + 1282 > 3200
        {"Tall", 1, 1280, 1202, 1, 96},  // taller than the screen
        {"Empty", 1, 0, 720, 1, 96},
        {"", 1, 640, 480, 1, 96},
    };
    for (const auto& request : refused) {
        auto added = displays->addVirtualDisplay(request);
        EXPECT_EQ(added.id, 0u) << request.name;
        EXPECT_FALSE(added.error.empty()) << request.name;
    }
    EXPECT_EQ(displays->list().size(), 1u);
}

// Another program's monitor of the same name is not taken over: it may be another host's, still
// running.
TEST_F(X11DisplaysTest, RefusesANameAnotherProgramHolds) {
    ASSERT_EQ(std::system("xrandr --setmonitor 'Left (Mirrova) 5' 640/169x480/127+1920+0 none"), 0);
    auto added = displays->addVirtualDisplay({"Left (Mirrova)", 5, 640, 480, 1, 96});
    EXPECT_EQ(added.id, 0u);
    EXPECT_FALSE(added.error.empty());
    EXPECT_NE(test::listMonitors().find("Left (Mirrova) 5"), std::string::npos) << "it was taken away";
    ASSERT_EQ(std::system("xrandr --delmonitor 'Left (Mirrova) 5'"), 0);
}

// A run killed with its display on the server: the next start takes the display away, and
// leaves the displays of a run still going (this test's own, and another's) and other
// programs' monitors where they are.
TEST_F(X11DisplaysTest, AStartRemovesWhatAKilledRunLeftAndNothingElse) {
    auto own = displays->addVirtualDisplay({"Live (Mirrova)", 1, 640, 480, 2, 264});
    ASSERT_TRUE(own.error.empty()) << own.error;
    ASSERT_EQ(std::system("xrandr --setmonitor BrivelOther 100/26x100/26+0+0 none"), 0);
    test::EarlierRun earlier("Killed (Mirrova)");
    ASSERT_TRUE(earlier.displayID()) << earlier.error();
    const std::uint32_t left = *earlier.displayID();
    ASSERT_TRUE(displays->find(left));

    // While it runs, its display is its own.
    std::string error;
    EXPECT_TRUE(X11Displays::create(error)->find(left)) << "a start took a running host's display";
    EXPECT_FALSE(displays->addVirtualDisplay({"Killed (Mirrova)", test::EarlierRun::kSerial, 640, 480, 2, 264}).error.empty())
        << "a running host's display was taken over";

    earlier.kill();
    // The server lets the run's connection go in its own time; its windows going tell when.
    EXPECT_TRUE(test::ChangeWatch().windows().until([&] {
        auto start = X11Displays::create(error);
        return start && !start->find(left);
    })) << test::listMonitors();
    const std::string monitors = test::listMonitors();
    EXPECT_EQ(monitors.find("Killed (Mirrova)"), std::string::npos) << monitors;
    EXPECT_NE(monitors.find("BrivelOther"), std::string::npos) << monitors;
    EXPECT_EQ(displays->find(own.id)->name, "Live (Mirrova)");

    // The same viewer's next display takes its place.
    auto again = displays->addVirtualDisplay({"Killed (Mirrova)", test::EarlierRun::kSerial, 640, 480, 2, 264});
    EXPECT_TRUE(again.error.empty()) << again.error;
    EXPECT_TRUE(displays->removeVirtualDisplay(again.id));
    EXPECT_TRUE(displays->removeVirtualDisplay(own.id));
    ASSERT_EQ(std::system("xrandr --delmonitor BrivelOther"), 0);
}

// Quit removes what this run made, and only that.
TEST_F(X11DisplaysTest, RemovesEveryDisplayItMadeAtOnce) {
    ASSERT_EQ(std::system("xrandr --setmonitor BrivelOther 100/26x100/26+0+0 none"), 0);
    auto first = displays->addVirtualDisplay({"One (Mirrova)", 1, 640, 480, 2, 264});
    auto second = displays->addVirtualDisplay({"Two (Mirrova)", 2, 640, 480, 1, 96});
    ASSERT_TRUE(first.error.empty() && second.error.empty()) << first.error << second.error;
    displays->removeVirtualDisplays();
    EXPECT_FALSE(displays->find(first.id));
    EXPECT_FALSE(displays->find(second.id));
    const std::string monitors = test::listMonitors();
    EXPECT_NE(monitors.find("BrivelOther"), std::string::npos) << monitors;
    EXPECT_NE(monitors.find("Main"), std::string::npos) << monitors;
    ASSERT_EQ(std::system("xrandr --delmonitor BrivelOther"), 0);
}

// Two sessions at once, one making and removing its display while the other lists the
// desktop: the list shows the display as made, under its name and scale, or not at all; never
// the raw monitor (its name with the serial, scale 1).
TEST_F(X11DisplaysTest, AListNeverShowsADisplayHalfMadeOrHalfRemoved) {
    std::atomic<bool> done{false};
    std::mutex mutex;
    std::vector<DisplayDescription> raw;
    std::thread lister([&] {
        while (!done)
            for (const auto& display : displays->list())
                if (!display.primary && (display.name != "Race (Mirrova)" || display.scale != 2)) {
                    std::lock_guard lock(mutex);
                    raw.push_back(display);
                }
    });
    for (int i = 0; i < 300; ++i) {
        auto added = displays->addVirtualDisplay({"Race (Mirrova)", 9, 640, 480, 2, 264});
        ASSERT_TRUE(added.error.empty()) << added.error;
        ASSERT_TRUE(displays->removeVirtualDisplay(added.id));
    }
    done = true;
    lister.join();
    std::lock_guard lock(mutex);
    EXPECT_TRUE(raw.empty()) << raw.size() << " lists showed \"" << raw.front().name << "\" at scale " << raw.front().scale;
}

TEST_F(X11DisplaysTest, HearsMonitorChangesMadeByOtherClients) {
    ChangeCounter counter;
    auto queue = makeThreadQueue("test.displays");
    const auto observer = displays->observeChanges(queue, [&] { counter.note(); });

    // Another program, as a user's display settings would.
    ASSERT_EQ(std::system("xrandr --setmonitor BrivelOther 640/169x480/127+1920+0 none"), 0);
    EXPECT_TRUE(counter.waitFor(1));
    auto list = displays->list();
    EXPECT_TRUE(std::any_of(list.begin(), list.end(), [](auto& d) { return d.name == "BrivelOther"; }));
    ASSERT_EQ(std::system("xrandr --delmonitor BrivelOther"), 0);
    EXPECT_TRUE(counter.waitFor(2));
    displays->removeObserver(observer);
}

TEST_F(X11DisplaysTest, ReportsThePointerInRootPixels) {
    test::XClient client;
    ASSERT_TRUE(client.connected());
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(client.get())).data->root;
    xcb_warp_pointer(client.get(), XCB_NONE, root, 0, 0, 0, 0, 2500, 1100);
    client.sync();
    EXPECT_EQ(displays->pointerLocation(), (Point{2500, 1100}));
}

}  // namespace
}  // namespace brivel
