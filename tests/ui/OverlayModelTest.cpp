/*
 * Checks the overlay shown during a session: the model that turns a session snapshot into a title,
 * a subtitle, line sizes and a connected flag, how it blends colours over the desktop, and the
 * free functions that choose monitors and place the border strips and status pills. The model
 * tests feed snapshots through setSnapshot and read the derived values back, while the geometry
 * tests call the functions directly with rectangles given as x, y, width and height. The last test
 * joins the two: the widest ring the model asks for must fit within a border strip.
 */
#include <gtest/gtest.h>

#include <QColor>

#include <array>
#include <cmath>
#include <optional>
#include <string>

#include "ui/overlay/OverlayGeometry.hpp"
#include "ui/overlay/OverlayModel.hpp"

namespace brivel::ui {
namespace {

// Every snapshot carries the same viewer name, so each expected title can be written out in full.
SessionSnapshot snapshot(SessionMode mode, TransportKind transport, bool connected, bool audio) {
    SessionSnapshot s;
    s.viewerName = "Pat’s iPhone";
    s.mode = mode;
    s.transport = transport;
    s.connected = connected;
    s.audio = audio;
    return s;
}

TEST(OverlayModelTest, TextsAndLinesFollowTheSnapshot) {
    using M = SessionMode;
    using T = TransportKind;
    // A row with no snapshot stands for no session. Control rows expect line width 4 and glow 10,
    // view rows 2 and 4; a lost link drops the opacity from 0.95 to 0.35 and the subtitle to
    // "Reconnecting", whatever the transport or sound says.
    struct Case {
        std::optional<SessionSnapshot> snapshot;
        const char* title;
        const char* subtitle;
        double lineWidth, lineOpacity, glowRadius;
        bool connected;
    } cases[] = {
        {std::nullopt, "Mirrova", "", 2, 0.95, 4, false},
        {snapshot(M::control, T::usb, true, false), "Controlled from Pat’s iPhone", "USB", 4, 0.95, 10, true},
        {snapshot(M::view, T::lan, true, false), "Screen shared with Pat’s iPhone", "Wi-Fi", 2, 0.95, 4, true},
        {snapshot(M::view, T::relay, true, true), "Screen shared with Pat’s iPhone", "Internet · sound on", 2, 0.95, 4,
         true},
        {snapshot(M::control, T::usb, true, true), "Controlled from Pat’s iPhone", "USB · sound on", 4, 0.95, 10, true},
        // The link is lost: no transport, no sound, whatever the snapshot still says.
        {snapshot(M::control, T::relay, false, true), "Controlled from Pat’s iPhone", "Reconnecting", 4, 0.35, 10, false},
        {snapshot(M::view, T::lan, false, false), "Screen shared with Pat’s iPhone", "Reconnecting", 2, 0.35, 4, false},
    };
    for (const auto& c : cases) {
        // A fresh model for each row keeps the previous row's snapshot from hiding a missing
        // change.
        OverlayModel model(false);
        model.setSnapshot(c.snapshot);
        SCOPED_TRACE(c.title + std::string(" / ") + c.subtitle);
        EXPECT_EQ(model.title(), QString::fromUtf8(c.title));
        EXPECT_EQ(model.subtitle(), QString::fromUtf8(c.subtitle));
        EXPECT_EQ(model.lineWidth(), c.lineWidth);
        EXPECT_EQ(model.lineOpacity(), c.lineOpacity);
        EXPECT_EQ(model.glowRadius(), c.glowRadius);
        EXPECT_EQ(model.connected(), c.connected);
        EXPECT_EQ(model.hasSnapshot(), c.snapshot.has_value());
    }
}

TEST(OverlayModelTest, ChangesAreSignalledOnceAndStopReachesTheOwner) {
    OverlayModel model(false);
    int changes = 0, stops = 0;
    QObject::connect(&model, &OverlayModel::changed, [&] { ++changes; });
    model.onStop = [&] { ++stops; };
    const auto watching = snapshot(SessionMode::view, TransportKind::lan, true, false);
    model.setSnapshot(watching);
    // Of three calls, the repeated snapshot must not signal, so only two changes are counted.
    model.setSnapshot(watching);  // the once-a-second snapshot with nothing new
    auto controlling = watching;
    controlling.mode = SessionMode::control;
    model.setSnapshot(controlling);
    EXPECT_EQ(changes, 2);
    model.stop();
    EXPECT_EQ(stops, 1);
}

// Without a compositor nothing is translucent: colours are blended over black beforehand.
TEST(OverlayModelTest, ColoursOverTheDesktopAreOpaqueWithoutACompositor) {
    const QColor accent(0xD2, 0x3F, 0x1A);
    const QColor opaque = OverlayModel(false).overDesktop(accent, 0.35);
    EXPECT_EQ(opaque.alpha(), 255);
    // Worked: 0xD2 is 210, and 210 × 0.35 is 73.5, so a tolerance of 1 absorbs the rounding.
    EXPECT_NEAR(opaque.red(), 0xD2 * 0.35, 1);
    EXPECT_NEAR(opaque.green(), 0x3F * 0.35, 1);
    EXPECT_NEAR(opaque.blue(), 0x1A * 0.35, 1);
    const QColor black = OverlayModel(false).overDesktop(Qt::black, 0.82);
    EXPECT_EQ(black, QColor(Qt::black));

    // With the flag set, the colour keeps its channels and the opacity moves into alpha instead.
    const QColor translucent = OverlayModel(true).overDesktop(accent, 0.35);
    EXPECT_EQ(translucent.rgb(), accent.rgb());
    EXPECT_NEAR(translucent.alphaF(), 0.35, 0.01);
}

// The name is derived from the id, so only the id and bounds matter to the tests below.
DisplayDescription monitor(std::uint32_t id, Rect bounds, bool primary = false) {
    return {id, "M" + std::to_string(id), bounds, primary};
}

TEST(OverlayGeometryTest, MonitorsFallBackToTheMainOneAndPillsToItForVirtualDisplays) {
    const std::vector<DisplayDescription> monitors = {monitor(5, {1920, 0, 1280, 1024}),
                                                      monitor(7, {0, 0, 1920, 1080}, true),
                                                      monitor(9, {3200, 0, 1366, 1024})};
    EXPECT_EQ(overlay::borderMonitor(monitors, 9)->id, 9u);
    // Id 1234 matches no monitor, so the primary, 7, is used; with no primary, the first in the
    // list, 5, is used instead.
    EXPECT_EQ(overlay::borderMonitor(monitors, 1234)->id, 7u) << "a vanished monitor: the primary";
    EXPECT_EQ(overlay::borderMonitor({monitors[0], monitors[2]}, 1234)->id, 5u) << "no primary: the first";
    EXPECT_FALSE(overlay::borderMonitor({}, 9));
    EXPECT_EQ(overlay::pillMonitor(monitors, 9, false)->id, 9u);
    // With the last argument true, the pill goes to the primary monitor even though monitor 9
    // exists.
    EXPECT_EQ(overlay::pillMonitor(monitors, 9, true)->id, 7u);
}

TEST(OverlayGeometryTest, PillsSitInTheVisibleFrameCentredAndStacked) {
    struct Case {
        Rect monitor;
        std::optional<Rect> workArea;
        Rect frame;
    } cases[] = {
        {{0, 0, 1920, 1080}, std::nullopt, {0, 0, 1920, 1080}},
        // A top panel of 30 and a left dock of 64 across two monitors side by side.
        {{0, 0, 1920, 1080}, Rect{64, 30, 3136, 1170}, {64, 30, 1856, 1050}},
        {{1920, 0, 1280, 1024}, Rect{64, 30, 3136, 1170}, {1920, 30, 1280, 994}},
        // A work area that misses the monitor altogether leaves it whole.
        {{1920, 0, 1280, 1024}, Rect{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}},
    };
    // The frame is the overlap of monitor and work area. Worked: the work area spans x 64 to 3200
    // and y 30 to 1200, so the second monitor, x 1920 to 3200 and y 0 to 1024, keeps x 1920, width
    // 1280, y 30, height 994.
    for (const auto& c : cases) EXPECT_EQ(overlay::visibleFrame(c.monitor, c.workArea), c.frame);

    const Rect frame{64, 30, 1856, 1050};
    // Worked: x is 64 + (1856 − 300) / 2 = 842; y starts 10 below the frame top and each later
    // index moves down 48, the pill's height of 40 plus 8.
    EXPECT_EQ(overlay::pillOrigin(frame, 300, 40, 0), (Point{842, 40}));
    EXPECT_EQ(overlay::pillOrigin(frame, 300, 40, 1), (Point{842, 88}));
    EXPECT_EQ(overlay::pillOrigin(frame, 300, 40, 2), (Point{842, 136}));
}

TEST(OverlayGeometryTest, TheBorderWindowsAreStripsAlongTheEdgesDeepEnoughForTheRing) {
    struct Case {
        Rect monitor;
        std::array<Rect, 4> edges;  // top, bottom, left, right
    } cases[] = {
        {{0, 0, 1920, 1080}, {{{0, 0, 1920, 32}, {0, 1048, 1920, 32}, {0, 32, 32, 1016}, {1888, 32, 32, 1016}}}},
        {{2000, -100, 800, 600}, {{{2000, -100, 800, 32}, {2000, 468, 800, 32}, {2000, -68, 32, 536}, {2768, -68, 32, 536}}}},
        // Smaller than two strips: they meet rather than overlap, and the sides have no room left.
        {{0, 0, 50, 40}, {{{0, 0, 50, 20}, {0, 20, 50, 20}, {0, 20, 25, 0}, {25, 20, 25, 0}}}},
    };
    // Worked for the offset monitor: the bottom strip starts at −100 + 600 − 32 = 468, the sides
    // start at −68 with height 600 − 64 = 536, and the right side sits at 2000 + 800 − 32 = 2768.
    for (const auto& c : cases) EXPECT_EQ(overlay::borderEdges(c.monitor), c.edges);

    // The ring at its widest, line and glow rings composited, fits in a strip.
    for (const SessionMode mode : {SessionMode::view, SessionMode::control}) {
        OverlayModel model(true);
        model.setSnapshot(snapshot(mode, TransportKind::usb, true, false));
        // The glow counts for half again its radius, rounded up; for control that is 4 + ceil(10 ×
        // 1.5) = 19.
        EXPECT_LE(model.lineWidth() + std::ceil(model.glowRadius() * 1.5), overlay::kEdgeDepth);
    }
}

}  // namespace
}  // namespace brivel::ui
