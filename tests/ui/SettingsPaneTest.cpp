/*
 * Drives the settings pane with real clicks against a UiTestHost whose fake login item can be made
 * to fail. The login switch must show what the controller reports back, not the click itself. The
 * about row must show the build-time name, version and publisher, and its links must go through
 * the host's URL opener.
 */
#include <gtest/gtest.h>

#include "PanesTesting.hpp"
#include "support/ui/UiTestHost.hpp"

namespace brivel::ui {
namespace {

// A click asks the controller; the switch shows what the system then reports, so a refused
// registration puts it back.
TEST(SettingsPaneTest, LoginSwitchGoesBackWhenTheSystemRefuses) {
    test::UiTestHost host;
    // While failWith is set, the fake refuses the change but still records it in changes.
    host.loginItem->failWith = "The autostart folder is read-only";
    auto view = test::panes::showPane("SettingsPane");
    auto* toggle = test::panes::itemNamed(*view, "loginSwitch");
    ASSERT_TRUE(toggle);
    EXPECT_FALSE(toggle->property("isOn").toBool());

    test::panes::clickOn(*view, "loginSwitch");
    EXPECT_EQ(host.loginItem->changes, std::vector<bool>{true});
    // The predicate is never true, so this just runs events for 0.1, giving the refused change
    // time to settle.
    test::processEventsUntil([] { return false; }, 0.1);
    EXPECT_FALSE(toggle->property("isOn").toBool());
    auto* knob = toggle->findChild<QQuickItem*>("switchKnob");
    ASSERT_TRUE(knob);
    // The knob animates back, so the wait ends once it rests near the off end.
    EXPECT_TRUE(test::processEventsUntil([&] { return knob->x() < 3; }));

    // Clearing the failure lets the next click register.
    host.loginItem->failWith.reset();
    test::panes::clickOn(*view, "loginSwitch");
    EXPECT_TRUE(toggle->property("isOn").toBool());
    EXPECT_TRUE(host.loginItem->enabled);
    // The track turns to the accent colour once on.
    auto* track = toggle->findChild<QQuickItem*>("switchTrack");
    // The colour animates, so the pixel probe is polled for up to 5 instead of being read once.
    EXPECT_TRUE(test::processEventsUntil(
        [&] { return test::panes::pixelIn(*view, track, {8, 12}) == QColor(0xD2, 0x3F, 0x1A); }, 5));
}

TEST(SettingsPaneTest, AboutRowAndLinks) {
    test::UiTestHost host;
    auto view = test::panes::showPane("SettingsPane");
    auto* about = test::panes::itemNamed(*view, "aboutRow");
    ASSERT_TRUE(about);
    EXPECT_EQ(about->property("title").toString(), QStringLiteral("Mirrova ") + BRIVEL_VERSION);
    EXPECT_EQ(about->property("detail").toString(), BRIVEL_PUBLISHER);

    test::panes::clickOn(*view, "websiteLink");
    test::panes::clickOn(*view, "policyLink");
    // openedUrls records the links in click order.
    EXPECT_EQ(host.openedUrls,
              (std::vector<std::string>{BRIVEL_WEBSITE_ORIGIN "/", BRIVEL_WEBSITE_ORIGIN "/privacy"}));
}

}  // namespace
}  // namespace brivel::ui
