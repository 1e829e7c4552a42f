/*
 * Checks that a hold from X11DisplayPower switches an active X screen saver off and counts as
 * fresh user input. It also checks that releasing the hold twice, or just dropping it, does no
 * harm. A separate XClient reads the saver's state.
 */
#include "platform/linux/x11/X11DisplayPower.hpp"

#include <gtest/gtest.h>
#include <xcb/screensaver.h>

#include <cstdlib>

#include "Services.hpp"
#include "support/desktop/XClient.hpp"

namespace brivel {
namespace {

// The screen saver's state as another client sees it.
xcb_screensaver_query_info_reply_t info(test::XClient& client) {
    xcb_connection_t* c = client.get();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* reply = xcb_screensaver_query_info_reply(c, xcb_screensaver_query_info(c, root), nullptr);
    EXPECT_TRUE(reply);
    // A zeroed copy is returned when the reply is missing, after the failed EXPECT is recorded, so
    // callers never read the freed reply.
    xcb_screensaver_query_info_reply_t copy{};
    if (reply) copy = *reply;
    std::free(reply);
    return copy;
}

TEST(X11DisplayPowerTest, HoldingWakesAnActiveScreenSaverAndReleasesOnce) {
    BRIVEL_REQUIRE_X();
    test::XClient client;
    ASSERT_TRUE(client.connected());
    std::string error;
    auto power = X11DisplayPower::create(error);
    ASSERT_TRUE(power) << error;

    // A 600 s timeout keeps the saver from changing by itself during the test; forcing it on gives
    // a known start.
    xcb_set_screen_saver(client.get(), 600, 600, XCB_BLANKING_PREFERRED, XCB_EXPOSURES_DEFAULT);
    xcb_force_screen_saver(client.get(), XCB_SCREEN_SAVER_ACTIVE);
    client.sync();
    ASSERT_EQ(info(client).state, XCB_SCREENSAVER_STATE_ON);

    auto hold = power->holdDisplayAwake("Mirrova session");
    ASSERT_TRUE(hold);
    auto held = info(client);
    EXPECT_EQ(held.state, XCB_SCREENSAVER_STATE_OFF) << "holding counts as user activity";
    EXPECT_LT(held.ms_since_user_input, 1000u);

    hold->release();
    hold->release();  // a second release does nothing
    hold.reset();
    auto second = power->holdDisplayAwake("Mirrova session");
    second.reset();  // released by its end
    EXPECT_EQ(info(client).state, XCB_SCREENSAVER_STATE_OFF);
    // A timeout of 0 turns the saver off again for later tests on this server.
    xcb_set_screen_saver(client.get(), 0, 0, XCB_BLANKING_PREFERRED, XCB_EXPOSURES_DEFAULT);
    client.sync();
}

}  // namespace
}  // namespace brivel
