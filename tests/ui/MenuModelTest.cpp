// The tray panel's texts and decisions, read through its model.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/ui/UiTestHost.hpp"
#include "ui/menu/MenuModel.hpp"

namespace brivel::ui {
namespace {

// Builds n live sessions keyed "P0", "P1" and so on, each with its own viewer name; keys sort as
// strings in the map, so the order stays P0, P1, P2 only while n is at most 10, and the tests here
// use no more than 3.
std::map<std::string, SessionSnapshot> sessions(int n) {
    std::map<std::string, SessionSnapshot> out;
    for (int i = 0; i < n; ++i) {
        SessionSnapshot s;
        s.viewerName = "Viewer " + std::to_string(i);
        out["P" + std::to_string(i)] = s;
    }
    return out;
}

// The names are taken by value so each can be moved into viewerName; the pairID is built from the
// name first, because after the move the name's contents are unspecified.
std::vector<HostPair> pairs(std::vector<std::string> names) {
    std::vector<HostPair> out;
    for (auto& name : names) {
        HostPair p;
        p.pairID = "id-" + name;
        p.viewerName = std::move(name);
        out.push_back(std::move(p));
    }
    return out;
}

// The host reference is bound from h, so h must stay declared before it: members start in
// declaration order, and swapping them would dereference h.host before h exists.
class MenuModelTest : public ::testing::Test {
protected:
    test::UiTestHost h;
    HostController& host = *h.host;
};

TEST_F(MenuModelTest, SignedOut) {
    // The model is made with no arguments yet follows the test host's state: later calls on the
    // host's values change its answers without any call on the menu.
    MenuModel menu;
    EXPECT_FALSE(menu.signedIn());
    EXPECT_FALSE(menu.pulsing());
    EXPECT_EQ(menu.status(), "Signed out");
    EXPECT_FALSE(menu.statusAccent());
    EXPECT_EQ(menu.notice(), "signIn");
    EXPECT_EQ(menu.signInTitle(), "Sign in to start");
    EXPECT_EQ(menu.signInDetail(), "Your iPhone and iPad connect through your Mirrova account");
    EXPECT_FALSE(menu.showIdle());
    EXPECT_EQ(menu.primaryLabel(), "Sign in");
    EXPECT_EQ(menu.quitLabel(), "Quit");
    EXPECT_EQ(menu.appTitle(), "Mirrova");

    // Missing permissions do not take the sign-in's place.
    host.screenAccess.set(false);
    EXPECT_EQ(menu.notice(), "signIn");

    // A session still live after a sign-out keeps its card and the pulse.
    host.sessions.set(sessions(1));
    EXPECT_TRUE(menu.pulsing());
    EXPECT_FALSE(menu.signedIn());
    EXPECT_EQ(menu.status(), "Signed out");
    EXPECT_EQ(menu.sessionKeys(), QStringList({"P0"}));
    EXPECT_FALSE(menu.showIdle());
}

TEST_F(MenuModelTest, StatusAndCardsFollowTheLiveSessions) {
    MenuModel menu;
    h.signIn();
    ASSERT_TRUE(menu.signedIn());
    struct Case {
        int live;
        std::string status;
        bool accent, idle;
    };
    // The last row goes back to no sessions, to check that the idle card and the plain status
    // return after sessions end, not only that they hold at the start.
    const std::vector<Case> cases = {
        {0, "Ready", false, true},
        {1, "In use", true, false},
        {2, "2 connected", true, false},
        {3, "3 connected", true, false},
        {0, "Ready", false, true},
    };
    for (const auto& c : cases) {
        host.sessions.set(sessions(c.live));
        EXPECT_EQ(menu.status().toStdString(), c.status);
        EXPECT_EQ(menu.statusAccent(), c.accent) << c.live;
        EXPECT_EQ(menu.pulsing(), c.live > 0);
        EXPECT_EQ(menu.showIdle(), c.idle) << c.live;
        EXPECT_EQ(menu.sessionKeys().size(), c.live);
    }
    EXPECT_EQ(menu.primaryLabel(), "Open Mirrova");
    EXPECT_EQ(menu.idleTitle(), "Studio");
}

// Amy sorts before Zed, and the two Amys are ordered by key, so "a" comes before "c" and "b" comes
// last although its key is lowest.
TEST_F(MenuModelTest, ThreeSessionsByViewerNameThenPairID) {
    MenuModel menu;
    std::map<std::string, SessionSnapshot> live;
    for (auto [key, name] : std::vector<std::pair<std::string, std::string>>{{"b", "Zed"}, {"c", "Amy"}, {"a", "Amy"}})
        live[key].viewerName = name;
    host.sessions.set(live);
    EXPECT_EQ(menu.sessionKeys(), QStringList({"a", "c", "b"}));
}

TEST_F(MenuModelTest, ReadinessLine) {
    MenuModel menu;
    h.signIn();
    struct Case {
        std::vector<std::string> names;
        std::string line;
    };
    // At most two names are spelt out; from the third name on, the line ends in "and more" and
    // stays the same for four.
    const std::vector<Case> cases = {
        {{}, "Sign in on your iPhone or iPad to connect"},
        {{"Ann"}, "Ready for Ann"},
        {{"Ann", "Bob"}, "Ready for Ann and Bob"},
        {{"Ann", "Bob", "Cy"}, "Ready for Ann and Bob and more"},
        {{"Ann", "Bob", "Cy", "Dee"}, "Ready for Ann and Bob and more"},
    };
    for (const auto& c : cases) {
        host.pairs.set(pairs(c.names));
        EXPECT_EQ(menu.readiness().toStdString(), c.line);
    }
}

TEST_F(MenuModelTest, NoticeSlot) {
    MenuModel menu;
    h.signIn();
    struct Case {
        bool screen, input;
        std::string notice;
    };
    // The notice is empty only while both accesses are granted; a single missing one is enough for
    // the permissions notice, and the final row checks that it clears again.
    const std::vector<Case> cases = {
        {true, true, ""},
        {true, false, "permissions"},
        {false, true, "permissions"},
        {false, false, "permissions"},
        {true, true, ""},
    };
    for (const auto& c : cases) {
        host.screenAccess.set(c.screen);
        host.inputAccess.set(c.input);
        EXPECT_EQ(menu.notice().toStdString(), c.notice) << c.screen << c.input;
    }

    // A local sign-out takes the panel back to the sign-in notice.
    h.account->clearLocal();
    EXPECT_EQ(menu.notice(), "signIn");
    EXPECT_EQ(menu.status(), "Signed out");
    EXPECT_EQ(menu.primaryLabel(), "Sign in");
}

// The buttons act through the host's callbacks, counted on the fixture, so opening the window must
// not count as a quit.
TEST_F(MenuModelTest, ButtonsOpenTheWindowAndQuit) {
    MenuModel menu;
    menu.openMain();
    EXPECT_EQ(h.windowOpens, 1);
    EXPECT_EQ(h.quits, 0);
    menu.quit();
    EXPECT_EQ(h.quits, 1);
}

}  // namespace
}  // namespace brivel::ui
