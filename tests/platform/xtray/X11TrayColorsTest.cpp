// The tray's colours from a tray manager on the test X server: a window of the test's own that
// takes the screen's tray selection and sets _NET_SYSTEM_TRAY_COLORS, as a tray does.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include "../Services.hpp"
#include "platform/linux/xtray/X11TrayColors.hpp"
#include "support/desktop/XAtom.hpp"

namespace brivel {

// Google Test finds this through argument-dependent lookup because it shares RgbColor's namespace,
// so a failed comparison of colours prints rgb(r, g, b); int() makes each channel print as a
// number.
void PrintTo(const RgbColor& color, std::ostream* out) {
    *out << "rgb(" << int(color.red) << ", " << int(color.green) << ", " << int(color.blue) << ")";
}

namespace {

// A tray manager as far as its colours go: it owns the selection and carries the property.
class TestTrayManager {
public:
    // Connects to the display named by DISPLAY and throws at once if that fails; the window hangs
    // off the first screen's root.
    TestTrayManager() : connection_(xcb_connect(nullptr, nullptr)) {
        if (xcb_connection_has_error(connection_)) throw std::runtime_error("cannot reach the X server");
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        // A 1x1 input-only window that is never mapped: it exists only to own the selection and
        // carry the colours property.
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        // The tray selection of screen 0, matching the first screen used above.
        selection_ = atom("_NET_SYSTEM_TRAY_S0");
        colors_ = atom("_NET_SYSTEM_TRAY_COLORS");
    }
    ~TestTrayManager() {
        // destroy() zeroes window_, so a tray that already quit is not destroyed twice.
        if (window_) destroy();
        xcb_disconnect(connection_);
    }

    void own() {
        // Each change is flushed at once, because the test then waits in the event loop and an
        // unflushed request would not reach the server.
        xcb_set_selection_owner(connection_, window_, selection_, XCB_CURRENT_TIME);
        xcb_flush(connection_);
    }
    void setColors(const std::vector<std::uint32_t>& values) {
        // Replaces the whole property with 32-bit CARDINALs; the length passed is the number of
        // values, not bytes.
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, colors_, XCB_ATOM_CARDINAL, 32,
                            std::uint32_t(values.size()), values.data());
        xcb_flush(connection_);
    }
    void deleteColors() {
        xcb_delete_property(connection_, window_, colors_);
        xcb_flush(connection_);
    }
    // As a tray that quits: its window goes, and the selection with it.
    void destroy() {
        xcb_destroy_window(connection_, window_);
        xcb_flush(connection_);
        window_ = 0;
    }

private:
    xcb_atom_t atom(const char* name) { return ::brivel::test::internAtom(connection_, name); }

    xcb_connection_t* connection_;
    xcb_window_t window_ = 0;
    xcb_atom_t selection_ = 0;
    xcb_atom_t colors_ = 0;
};

// Sixteen bits per channel: foreground, then error, warning and success.
std::vector<std::uint32_t> trayColors(std::uint32_t red, std::uint32_t green, std::uint32_t blue) {
    // Foreground from the arguments, then error red, warning yellow and success green at full
    // strength, twelve values in all.
    return {red, green, blue, 0xFFFF, 0, 0, 0xFFFF, 0xFFFF, 0, 0, 0xFFFF, 0};
}

class X11TrayColorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        BRIVEL_REQUIRE_X();
        std::string error;
        // create reports why it failed through error, which becomes the assertion's message.
        colors = X11TrayColors::create(error);
        ASSERT_NE(colors, nullptr) << error;
    }

    // Turns the event loop until the colours are `expected`, waking on each change they report.
    bool becomes(std::optional<RgbColor> expected) {
        // Checked first because the subscription only fires on a change, and a colour already in
        // place would otherwise leave the loop waiting until the timeout.
        if (colors->foreground() == expected) return true;
        QEventLoop loop;
        const Subscription changes = colors->subscribe([&](std::optional<RgbColor> now) {
            if (now == expected) loop.quit();
        });
        // Bounds the wait at 20 seconds; the final comparison, not the way the loop ended, decides
        // the result.
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        loop.exec();
        return colors->foreground() == expected;
    }

    std::shared_ptr<X11TrayColors> colors;
};

TEST_F(X11TrayColorsTest, FollowsATrayThatStartsChangesItsColoursAndQuits) {
    EXPECT_EQ(colors->foreground(), std::nullopt) << "the test X server has no tray of its own";

    TestTrayManager tray;
    // Colours are set before the selection is taken; the second tray below does it the other way
    // round, so both orders are covered.
    tray.setColors(trayColors(0xFFFF, 0x8080, 0));
    tray.own();
    // 0x8080 gives 128 and 0x1E1E gives 30: the colour keeps the high byte of each sixteen-bit
    // channel.
    EXPECT_TRUE(becomes(RgbColor{255, 128, 0})) << "a tray that starts with its colours set";

    tray.setColors(trayColors(0x1E1E, 0x1E1E, 0x1E1E));
    EXPECT_TRUE(becomes(RgbColor{30, 30, 30})) << "the tray's new colours";

    tray.deleteColors();
    EXPECT_TRUE(becomes(std::nullopt)) << "the tray no longer names a colour";

    tray.setColors(trayColors(0xFFFF, 0xFFFF, 0xFFFF));
    EXPECT_TRUE(becomes(RgbColor{255, 255, 255}));

    tray.destroy();
    EXPECT_TRUE(becomes(std::nullopt)) << "the tray quit";

    TestTrayManager next;
    next.own();
    next.setColors(trayColors(0, 0, 0xFFFF));
    EXPECT_TRUE(becomes(RgbColor{0, 0, 255})) << "another tray that sets its colours once it runs";
}

TEST(X11TrayColorsValueTest, ForegroundIsTheFirstThreeSixteenBitChannels) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> value;
        std::optional<RgbColor> foreground;
    };
    // Fewer than three values give no colour, and a channel over 0xFFFF, such as 0x1FFFF,
    // saturates at 255.
    const Case cases[] = {
        {"all twelve", trayColors(0xFFFF, 0x8000, 0x0000), RgbColor{255, 128, 0}},
        {"the foreground alone", {0x1111, 0x2222, 0x3333}, RgbColor{0x11, 0x22, 0x33}},
        {"channels beyond sixteen bits", {0x1FFFF, 0, 0}, RgbColor{255, 0, 0}},
        {"too short", {0xFFFF, 0xFFFF}, std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(X11TrayColors::foregroundOf(c.value), c.foreground) << c.name;
}

}  // namespace
}  // namespace brivel

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Created after InitGoogleTest has taken its flags out of argv; the QEventLoop and QTimer in
    // becomes() need this application object.
    QCoreApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
