// The overlays' windows on the test X server: where they are, what they let through, what they
// draw and how they stay on top, as another X client sees them.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QQuickItem>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/Services.hpp"
#include "support/desktop/XClient.hpp"
#include "platform/linux/x11/X11Displays.hpp"
#include "support/ui/UiTestHost.hpp"
#include "support/ui/UiWaits.hpp"
#include "ui/overlay/X11ControlOverlay.hpp"

namespace brivel::ui {
namespace {

using test::processEventsUntil;

template <class Reply>
std::unique_ptr<Reply, decltype(&std::free)> owned(Reply* reply) {
    return {reply, &std::free};
}

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A monitor the tests add beside the main one, and take away again.
constexpr const char* kSide = "BrivelOverlaySide";

class OverlayTest : public ::testing::Test {
protected:
    void SetUp() override {
        BRIVEL_REQUIRE_X();
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        ASSERT_TRUE(x_.connected());
        std::string error;
        displays_ = X11Displays::create(error);
        ASSERT_TRUE(displays_) << error;
        mainID_ = displays_->mainDisplayID();
        ASSERT_NE(mainID_, 0u);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(x_.get())).data->root;
    }

    void TearDown() override {
        overlays_.clear();
        run(std::string("xrandr --delmonitor ") + kSide);
        run("xprop -root -remove _NET_WORKAREA");
        processEventsUntil([] { return false; }, 0.1);
    }

    std::shared_ptr<X11ControlOverlay> makeOverlay() {
        auto overlay = X11ControlOverlay::create(displays_, host_.main);
        overlays_.push_back(overlay);
        return overlay;
    }

    static SessionSnapshot session(SessionMode mode, std::uint32_t displayID, bool isVirtual = false) {
        SessionSnapshot s;
        s.viewerName = "Pat’s iPhone";
        s.mode = mode;
        s.transport = TransportKind::usb;
        s.displayID = displayID;
        s.isVirtual = isVirtual;
        return s;
    }

    // Adds or moves the side monitor; its id once the displays list it there. The server
    // replaces no monitor in place: a move takes it away and sets it again under its name.
    std::uint32_t setSide(int x, int y, int width, int height) {
        run(std::string("xrandr --delmonitor ") + kSide);
        const std::string geometry = std::to_string(width) + "/200x" + std::to_string(height) + "/150+" +
                                     std::to_string(x) + "+" + std::to_string(y);
        EXPECT_TRUE(run(std::string("xrandr --setmonitor ") + kSide + " " + geometry + " none"));
        for (const auto& display : displays_->list())
            if (display.name == kSide) return display.id;
        ADD_FAILURE() << "the side monitor is not listed";
        return 0;
    }

    // What the X server says of a window: its rectangle in root pixels, none while unmapped.
    std::optional<QRect> onScreen(QWindow* window) {
        if (!window) return std::nullopt;
        const auto id = xcb_window_t(window->winId());
        auto attributes = owned(xcb_get_window_attributes_reply(x_.get(), xcb_get_window_attributes(x_.get(), id), nullptr));
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) return std::nullopt;
        auto geometry = owned(xcb_get_geometry_reply(x_.get(), xcb_get_geometry(x_.get(), id), nullptr));
        auto origin = owned(xcb_translate_coordinates_reply(x_.get(), xcb_translate_coordinates(x_.get(), id, root_, 0, 0), nullptr));
        if (!geometry || !origin) return std::nullopt;
        return QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
    }
    // The border as the server shows it: the bounding rectangle of its windows, none while all
    // of them are unmapped, an empty rectangle while only some are.
    std::optional<QRect> borderOnScreen(const X11ControlOverlay& overlay) {
        std::optional<QRect> bounds;
        std::size_t mapped = 0;
        const auto windows = overlay.borders();
        for (QWindow* window : windows)
            if (const auto rect = onScreen(window)) {
                bounds = bounds ? bounds->united(*rect) : *rect;
                ++mapped;
            }
        if (mapped != 0 && mapped != windows.size()) return QRect();
        return bounds;
    }
    // Waits for the server to show the window, or the border, there (none: unmapped).
    template <class Where>
    bool reaches(Where where, std::optional<QRect> expected) {
        const bool reached = processEventsUntil([&] { return where() == expected; }, 10);
        if (!reached) {
            const auto actual = where();
            ADD_FAILURE() << "window at " << (actual ? qPrintable(QStringLiteral("%1,%2 %3x%4").arg(actual->x()).arg(actual->y()).arg(actual->width()).arg(actual->height())) : "(unmapped)");
        }
        return reached;
    }
    bool becomes(QWindow* window, std::optional<QRect> expected) {
        return reaches([&] { return onScreen(window); }, expected);
    }
    bool becomes(const std::shared_ptr<X11ControlOverlay>& overlay, std::optional<QRect> expected) {
        return reaches([&] { return borderOnScreen(*overlay); }, expected);
    }

    // The root window's pixel, as 0xRRGGBB.
    std::uint32_t pixel(int x, int y) {
        auto image = owned(xcb_get_image_reply(
            x_.get(), xcb_get_image(x_.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, root_, std::int16_t(x), std::int16_t(y), 1, 1, ~0u),
            nullptr));
        if (!image || xcb_get_image_data_length(image.get()) < 4) return 0xFFFFFFFF;
        std::uint32_t value = 0;
        std::memcpy(&value, xcb_get_image_data(image.get()), 4);
        return value & 0xFFFFFF;
    }

    // The root's children, bottom first.
    std::vector<xcb_window_t> stacking() {
        auto tree = owned(xcb_query_tree_reply(x_.get(), xcb_query_tree(x_.get(), root_), nullptr));
        if (!tree) return {};
        const auto* children = xcb_query_tree_children(tree.get());
        return {children, children + xcb_query_tree_children_length(tree.get())};
    }
    bool above(QWindow* upper, xcb_window_t lower) {
        const auto order = stacking();
        const auto up = std::find(order.begin(), order.end(), xcb_window_t(upper->winId()));
        const auto down = std::find(order.begin(), order.end(), lower);
        return up != order.end() && down != order.end() && up > down;
    }

    std::vector<xcb_atom_t> atoms(QWindow* window, const char* property, xcb_atom_t type) {
        auto reply = owned(xcb_get_property_reply(
            x_.get(), xcb_get_property(x_.get(), 0, xcb_window_t(window->winId()), atom(property), type, 0, 64), nullptr));
        if (!reply || reply->format != 32) return {};
        const auto* data = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
        return {data, data + xcb_get_property_value_length(reply.get()) / 4};
    }
    xcb_atom_t atom(const char* name) {
        auto reply = owned(xcb_intern_atom_reply(x_.get(), xcb_intern_atom(x_.get(), 0, std::uint16_t(std::strlen(name)), name), nullptr));
        return reply ? reply->atom : 0;
    }

    // A real click of the first button at root pixels, as the user's mouse would make it.
    static void click(int x, int y) {
        ASSERT_TRUE(run("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1"));
    }
    // The next button press the client's windows receive, in root pixels.
    std::optional<QPoint> nextPress() {
        while (auto event = x_.nextEvent(5))
            if ((event->response_type & 0x7f) == XCB_BUTTON_PRESS) {
                const auto* press = reinterpret_cast<xcb_button_press_event_t*>(event.get());
                return QPoint(press->root_x, press->root_y);
            }
        return std::nullopt;
    }
    // The centre of a named item of the pill, in root pixels.
    QPoint centreOf(X11ControlOverlay& overlay, const char* name) {
        auto* item = overlay.pill()->view()->findChild<QQuickItem*>(QLatin1String(name));
        EXPECT_TRUE(item) << name;
        if (!item) return {};
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        return onScreen(overlay.pill()).value_or(QRect()).topLeft() + centre.toPoint();
    }

    test::UiTestHost host_;
    test::XClient x_;
    std::shared_ptr<X11Displays> displays_;
    std::uint32_t mainID_ = 0;
    xcb_window_t root_ = 0;
    std::vector<std::shared_ptr<X11ControlOverlay>> overlays_;
};

constexpr QRect kMain(0, 0, 1920, 1080);

TEST_F(OverlayTest, TheBorderFramesTheMonitorAndLetsEveryClickThrough) {
    const xcb_window_t below = x_.openWindow(0, 0, 1920, 1080, 0x336699);
    auto overlay = makeOverlay();
    overlay->show(session(SessionMode::view, mainID_));
    ASSERT_TRUE(becomes(overlay, kMain));

    // Four strips along the edges, none deeper than the ring needs: no window of the border keeps
    // a picture as large as the monitor.
    std::vector<QRect> strips;
    for (QWindow* window : overlay->borders()) strips.push_back(onScreen(window).value_or(QRect()));
    EXPECT_EQ(strips, (std::vector<QRect>{QRect(0, 0, 1920, 32), QRect(0, 1048, 1920, 32), QRect(0, 32, 32, 1016),
                                          QRect(1888, 32, 32, 1016)}));

    // Where the line is, in view mode (2 pixels) and control mode (4): on every edge, across the
    // strips' seams, never in the rounded corners nor off the ring inside a strip.
    struct Probe {
        QPoint point;
        bool inView, inControl;
    };
    const Probe probes[] = {
        {{1, 540}, true, true},        {{3, 540}, false, true},       {{6, 540}, false, false},
        {{1918, 700}, true, true},     {{1916, 700}, false, true},    {{1914, 700}, false, false},
        {{700, 1}, true, true},        {{700, 3}, false, true},       {{900, 1078}, true, true},
        {{900, 1076}, false, true},    {{1, 31}, true, true},         {{1, 32}, true, true},
        {{1918, 1047}, true, true},    {{1918, 1048}, true, true},    {{0, 0}, false, false},
        {{1919, 1079}, false, false},  {{20, 20}, false, false},      {{1900, 1060}, false, false},
        {{700, 30}, false, false},     {{30, 540}, false, false},     {{960, 540}, false, false},
    };
    std::uint32_t line = 0;
    const auto drawn = [&](bool control) {
        for (QWindow* window : overlay->borders())
            if (!above(window, below)) return false;
        line = pixel(1, 540);
        if (line == 0x336699) return false;
        for (const auto& probe : probes)
            if (pixel(probe.point.x(), probe.point.y()) != ((control ? probe.inControl : probe.inView) ? line : 0x336699u))
                return false;
        return true;
    };
    const auto expectDrawn = [&](bool control) {
        if (processEventsUntil([&] { return drawn(control); })) return;
        for (const auto& probe : probes)
            EXPECT_EQ(pixel(probe.point.x(), probe.point.y()),
                      (control ? probe.inControl : probe.inView) ? line : 0x336699u)
                << probe.point.x() << "," << probe.point.y() << (control ? " in control" : " in view");
    };
    expectDrawn(false);
    // The line grows as the viewer takes control, and each strip's shape with it.
    overlay->show(session(SessionMode::control, mainID_));
    expectDrawn(true);

    // Accent at 0.95 blended over black: no compositor here.
    const QColor accent(0xD2, 0x3F, 0x1A);
    EXPECT_NEAR(int(line >> 16), accent.red() * 0.95, 2);
    EXPECT_NEAR(int((line >> 8) & 0xFF), accent.green() * 0.95, 2);
    EXPECT_NEAR(int(line & 0xFF), accent.blue() * 0.95, 2);

    // On the line, inside it, on the far edge, at a seam, in a strip off the ring: the window
    // below gets every click.
    for (const QPoint point : {QPoint(1, 540), QPoint(960, 540), QPoint(1918, 900), QPoint(700, 1), QPoint(1, 32),
                               QPoint(20, 20)}) {
        click(point.x(), point.y());
        EXPECT_EQ(nextPress(), point);
    }
}

TEST_F(OverlayTest, TheWindowsAreOverrideRedirectNotificationsOnEveryDesktopAndComeBackOnTop) {
    const xcb_window_t other = x_.openWindow(100, 100, 400, 300, 0x808080);
    auto overlay = makeOverlay();
    overlay->show(session(SessionMode::view, mainID_));
    ASSERT_TRUE(becomes(overlay, kMain));
    ASSERT_TRUE(processEventsUntil([&] { return onScreen(overlay->pill()).has_value(); }));

    const auto borders = overlay->borders();
    std::vector<QWindow*> windows(borders.begin(), borders.end());
    ASSERT_EQ(windows.size(), 4u);
    windows.push_back(overlay->pill());
    for (QWindow* window : windows) {
        auto attributes = owned(xcb_get_window_attributes_reply(
            x_.get(), xcb_get_window_attributes(x_.get(), xcb_window_t(window->winId())), nullptr));
        ASSERT_TRUE(attributes);
        EXPECT_TRUE(attributes->override_redirect);
        EXPECT_EQ(atoms(window, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM),
                  std::vector<xcb_atom_t>{atom("_NET_WM_WINDOW_TYPE_NOTIFICATION")});
        const auto states = atoms(window, "_NET_WM_STATE", XCB_ATOM_ATOM);
        for (const char* state : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR",
                                  "_NET_WM_STATE_SKIP_PAGER"})
            EXPECT_NE(std::find(states.begin(), states.end(), atom(state)), states.end()) << state;
        EXPECT_EQ(atoms(window, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL), std::vector<xcb_atom_t>{0xFFFFFFFF});
    }

    // Another window raised above them: they are raised again, the pill above the border.
    const std::uint32_t top = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(x_.get(), other, XCB_CONFIG_WINDOW_STACK_MODE, &top);
    x_.sync();
    EXPECT_TRUE(processEventsUntil([&] {
        for (QWindow* border : overlay->borders())
            if (!above(border, other) || !above(overlay->pill(), xcb_window_t(border->winId()))) return false;
        return true;
    }));
}

TEST_F(OverlayTest, StopEndsTheSessionWithoutTakingTheFocus) {
    const xcb_window_t focused = x_.openWindow(300, 300, 600, 400, 0xEEEEEE);
    auto overlay = makeOverlay();
    int stops = 0;
    overlay->onStop = [&] { ++stops; };
    overlay->show(session(SessionMode::control, mainID_));
    ASSERT_TRUE(processEventsUntil([&] { return onScreen(overlay->pill()).has_value(); }));
    auto focus = owned(xcb_get_input_focus_reply(x_.get(), xcb_get_input_focus(x_.get()), nullptr));
    ASSERT_EQ(focus->focus, focused);

    // The pill's body takes the click and does nothing.
    const QPoint title = centreOf(*overlay, "title");
    click(title.x(), title.y());
    processEventsUntil([] { return false; }, 0.3);
    EXPECT_EQ(stops, 0);

    const QPoint stop = centreOf(*overlay, "stop");
    click(stop.x(), stop.y());
    EXPECT_TRUE(processEventsUntil([&] { return stops == 1; }));
    focus = owned(xcb_get_input_focus_reply(x_.get(), xcb_get_input_focus(x_.get()), nullptr));
    EXPECT_EQ(focus->focus, focused) << "the click moved the keyboard focus";
    EXPECT_FALSE(QGuiApplication::focusWindow());
}

TEST_F(OverlayTest, PillsStackOnePillHeightPlusEightApartAndMoveAtOnceWithTheirSlot) {
    auto first = makeOverlay(), second = makeOverlay();
    first->show(session(SessionMode::control, mainID_));
    second->show(session(SessionMode::view, mainID_));
    second->setSlot(1);
    ASSERT_TRUE(processEventsUntil([&] { return onScreen(first->pill()) && onScreen(second->pill()); }));
    ASSERT_TRUE(processEventsUntil([&] { return onScreen(second->pill())->y() == 10 + 40 + 8; }));
    const QRect top = *onScreen(first->pill()), below = *onScreen(second->pill());
    EXPECT_EQ(top.height(), 40);
    EXPECT_EQ(below.height(), 40);
    EXPECT_EQ(top.y(), 10);
    EXPECT_EQ(below.y() - top.y(), 40 + 8);
    EXPECT_NEAR(top.center().x(), 960, 1);
    EXPECT_NEAR(below.center().x(), 960, 1);
    EXPECT_NE(top.width(), below.width()) << "the titles differ, so do the pills";

    // The first session ends; the second takes the top slot without waiting for its next show.
    first->hide();
    second->setSlot(0);
    EXPECT_TRUE(becomes(first->pill(), std::nullopt));
    EXPECT_TRUE(becomes(first, std::nullopt));
    EXPECT_TRUE(processEventsUntil([&] { return onScreen(second->pill()) && onScreen(second->pill())->y() == 10; }));
}

TEST_F(OverlayTest, PillsKeepToTheWorkAreaOfTheWindowManager) {
    auto overlay = makeOverlay();
    overlay->show(session(SessionMode::control, mainID_));
    ASSERT_TRUE(processEventsUntil([&] { return onScreen(overlay->pill()).has_value(); }));
    EXPECT_EQ(onScreen(overlay->pill())->y(), 10);

    // A panel of 30 along the top and a dock of 100 on the left, across both monitors.
    ASSERT_TRUE(run("xprop -root -f _NET_WORKAREA 32c -set _NET_WORKAREA '100, 30, 3100, 1170'"));
    EXPECT_TRUE(processEventsUntil([&] {
        const auto pill = onScreen(overlay->pill());
        return pill && pill->y() == 40 && std::abs(pill->center().x() - 1010) <= 1;
    }));
    EXPECT_TRUE(becomes(overlay, kMain)) << "the border covers the whole monitor";
    ASSERT_TRUE(run("xprop -root -remove _NET_WORKAREA"));
    EXPECT_TRUE(processEventsUntil([&] {
        const auto pill = onScreen(overlay->pill());
        return pill && pill->y() == 10 && std::abs(pill->center().x() - 960) <= 1;
    }));
}

TEST_F(OverlayTest, TheBorderFollowsItsMonitorAndFallsBackToTheMainOne) {
    const std::uint32_t side = setSide(2000, 100, 800, 600);
    ASSERT_NE(side, 0u);
    auto overlay = makeOverlay();
    overlay->show(session(SessionMode::view, side));
    EXPECT_TRUE(becomes(overlay, QRect(2000, 100, 800, 600)));
    EXPECT_TRUE(processEventsUntil([&] {
        const auto pill = onScreen(overlay->pill());
        return pill && pill->y() == 110 && std::abs(pill->center().x() - 2400) <= 1;
    }));

    // The user moves and resizes it: the same monitor, elsewhere.
    EXPECT_EQ(setSide(2100, 200, 640, 480), side);
    EXPECT_TRUE(becomes(overlay, QRect(2100, 200, 640, 480)));
    EXPECT_TRUE(processEventsUntil([&] {
        const auto pill = onScreen(overlay->pill());
        return pill && pill->y() == 210 && std::abs(pill->center().x() - 2420) <= 1;
    }));

    // It goes away: the main monitor gets the border and the pill.
    ASSERT_TRUE(run(std::string("xrandr --delmonitor ") + kSide));
    EXPECT_TRUE(becomes(overlay, kMain));
    EXPECT_TRUE(processEventsUntil([&] {
        const auto pill = onScreen(overlay->pill());
        return pill && pill->y() == 10 && std::abs(pill->center().x() - 960) <= 1;
    }));
    // The next snapshot, still of the vanished monitor, keeps them there.
    overlay->show(session(SessionMode::view, side));
    EXPECT_TRUE(becomes(overlay, kMain));
}

TEST_F(OverlayTest, AnExtraVirtualDisplayGetsNoBorderAndItsPillOnTheMainMonitor) {
    const std::uint32_t side = setSide(2000, 100, 800, 600);
    ASSERT_NE(side, 0u);
    auto overlay = makeOverlay();
    overlay->show(session(SessionMode::control, side));
    ASSERT_TRUE(becomes(overlay, QRect(2000, 100, 800, 600)));

    overlay->show(session(SessionMode::control, side, true));
    EXPECT_TRUE(becomes(overlay, std::nullopt));
    EXPECT_TRUE(processEventsUntil([&] {
        const auto pill = onScreen(overlay->pill());
        return pill && pill->y() == 10 && std::abs(pill->center().x() - 960) <= 1;
    }));

    // Back on a real monitor: the border returns.
    overlay->show(session(SessionMode::control, side));
    EXPECT_TRUE(becomes(overlay, QRect(2000, 100, 800, 600)));
}

TEST_F(OverlayTest, HiddenOverlaysLeaveTheScreenAndComeBackOnTheirNextShow) {
    auto overlay = makeOverlay();
    overlay->show(session(SessionMode::view, mainID_));
    ASSERT_TRUE(becomes(overlay, kMain));
    overlay->hide();
    EXPECT_TRUE(becomes(overlay, std::nullopt));
    EXPECT_TRUE(becomes(overlay->pill(), std::nullopt));
    // A layout change while hidden shows nothing.
    setSide(2000, 100, 800, 600);
    processEventsUntil([] { return false; }, 0.5);
    EXPECT_FALSE(borderOnScreen(*overlay));
    EXPECT_FALSE(onScreen(overlay->pill()));

    overlay->show(session(SessionMode::view, mainID_));
    EXPECT_TRUE(becomes(overlay, kMain));
    EXPECT_TRUE(processEventsUntil([&] { return onScreen(overlay->pill()).has_value(); }));
}

// A compositing manager owns _NET_WM_CM_S0: the next overlays are drawn translucent, in windows
// with an alpha channel.
TEST_F(OverlayTest, ACompositorMakesTheWindowsTranslucent) {
    EXPECT_FALSE(makeOverlay()->model().translucent());
    const xcb_window_t owner = x_.openWindow(0, 0, 1, 1, 0);
    xcb_set_selection_owner(x_.get(), owner, atom("_NET_WM_CM_S0"), XCB_CURRENT_TIME);
    x_.sync();
    auto overlay = makeOverlay();
    xcb_destroy_window(x_.get(), owner);
    x_.sync();
    ASSERT_TRUE(overlay->model().translucent()) << "the test server has no 32-bit visual";
    const xcb_window_t below = x_.openWindow(0, 0, 1920, 1080, 0x336699);
    overlay->show(session(SessionMode::control, mainID_));
    ASSERT_TRUE(becomes(overlay, kMain));
    auto windows = overlay->borders();
    windows.push_back(overlay->pill());
    for (QWindow* window : windows) {
        auto geometry = owned(xcb_get_geometry_reply(x_.get(), xcb_get_geometry(x_.get(), xcb_window_t(window->winId())), nullptr));
        ASSERT_TRUE(geometry);
        EXPECT_EQ(geometry->depth, 32);
    }

    // No compositor really blends here: the server shows the windows' premultiplied colours as
    // they are, so the line reads as the accent at 0.95 and the glow inside it darker. Each edge,
    // drawn by a window of its own, shows the same picture at the same distance from the edge.
    struct Edge {
        QPoint line, glow;
    };
    const Edge edges[] = {{{1, 540}, {5, 540}}, {{1918, 700}, {1914, 700}}, {{700, 1}, {700, 5}}, {{900, 1078}, {900, 1074}}};
    ASSERT_TRUE(processEventsUntil([&] {
        for (const auto& edge : edges)
            if (!above(windows[0], below) || pixel(edge.line.x(), edge.line.y()) == 0x336699 ||
                pixel(edge.glow.x(), edge.glow.y()) == 0x336699)
                return false;
        return true;
    }));
    const std::uint32_t line = pixel(1, 540);
    const QColor accent(0xD2, 0x3F, 0x1A);
    EXPECT_NEAR(int(line >> 16), accent.red() * 0.95, 2);
    EXPECT_NEAR(int((line >> 8) & 0xFF), accent.green() * 0.95, 2);
    EXPECT_NEAR(int(line & 0xFF), accent.blue() * 0.95, 2);
    for (const auto& edge : edges) {
        EXPECT_EQ(pixel(edge.line.x(), edge.line.y()), line) << edge.line.x() << "," << edge.line.y();
        const std::uint32_t glow = pixel(edge.glow.x(), edge.glow.y());
        EXPECT_GT(int(glow >> 16), 0) << edge.glow.x() << "," << edge.glow.y();
        EXPECT_LT(int(glow >> 16), int(line >> 16) / 2) << edge.glow.x() << "," << edge.glow.y();
    }
}

}  // namespace
}  // namespace brivel::ui
