#include "platform/linux/x11/X11Displays.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "Services.hpp"
#include "XClient.hpp"

namespace brivel {
namespace {

DisplayDescription display(std::uint32_t id, Rect bounds, bool primary = false) {
    return {id, "D" + std::to_string(id), bounds, primary};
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

TEST_F(X11DisplaysTest, AddsAndRemovesMonitorsAndTellsTheObservers) {
    ChangeCounter counter;
    auto queue = makeThreadQueue("test.displays");
    const auto observer = displays->observeChanges(queue, [&] { counter.note(); });

    auto added = displays->addMonitor("BrivelExtra", Rect{1920, 0, 1280, 720});
    ASSERT_TRUE(added.error.empty()) << added.error;
    EXPECT_TRUE(counter.waitFor(1));
    auto extra = displays->find(added.id);
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->name, "BrivelExtra");
    EXPECT_EQ(extra->bounds, (Rect{1920, 0, 1280, 720}));
    EXPECT_FALSE(extra->primary);
    EXPECT_FALSE(displays->addMonitor("BrivelExtra", Rect{1920, 0, 100, 100}).error.empty()) << "names are unique";

    const int before = counter.count;
    EXPECT_TRUE(displays->removeMonitor(added.id));
    EXPECT_TRUE(counter.waitFor(before + 1));
    EXPECT_FALSE(displays->find(added.id));
    EXPECT_FALSE(displays->removeMonitor(added.id));

    // Past the root window's edge there is nothing to show.
    EXPECT_FALSE(displays->addMonitor("BrivelTooWide", Rect{3000, 0, 1280, 720}).error.empty());
    EXPECT_FALSE(displays->addMonitor("BrivelEmpty", Rect{1920, 0, 0, 720}).error.empty());
    displays->removeObserver(observer);
}

TEST_F(X11DisplaysTest, HearsMonitorChangesMadeByOtherClients) {
    ChangeCounter counter;
    auto queue = makeThreadQueue("test.displays");
    displays->observeChanges(queue, [&] { counter.note(); });

    // Another program, as a user's display settings would.
    ASSERT_EQ(std::system("xrandr --setmonitor BrivelOther 640/169x480/127+1920+0 none"), 0);
    EXPECT_TRUE(counter.waitFor(1));
    auto list = displays->list();
    EXPECT_TRUE(std::any_of(list.begin(), list.end(), [](auto& d) { return d.name == "BrivelOther"; }));
    ASSERT_EQ(std::system("xrandr --delmonitor BrivelOther"), 0);
    EXPECT_TRUE(counter.waitFor(2));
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
