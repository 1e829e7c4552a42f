// The tray icon's symbols, its panel and the launch rule, in this test program's display (the
// test X server, or offscreen); docking into a real tray is TrayDockTest's.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include <map>
#include <string>

#include "session/SessionSnapshot.hpp"
#include "support/ui/UiTestHost.hpp"
#include "support/ui/UiWaits.hpp"
#include "ui/tray/LaunchRule.hpp"
#include "ui/tray/TrayIcon.hpp"
#include "ui/tray/TrayPanel.hpp"

namespace brivel::ui {
namespace {

using test::processEventsUntil;

struct PositionCase {
    const char* name;
    QRect icon;
    QSize panel;
    QRect screen;
    QPoint expected;
};

TEST(TrayPanelTest, PanelSitsUnderOrAboveTheIconOnItsScreen) {
    const QSize panel(340, 300);
    const PositionCase cases[] = {
        // A top panel's icon near the right edge: below it, pulled back onto the screen.
        {"top right", QRect(1880, 0, 32, 32), panel, QRect(0, 0, 1920, 1080), QPoint(1580, 36)},
        // In the middle of a top panel: centred on the icon.
        {"top middle", QRect(944, 4, 32, 24), panel, QRect(0, 0, 1920, 1080), QPoint(789, 32)},
        // A bottom panel: above the icon.
        {"bottom", QRect(900, 1048, 32, 32), panel, QRect(0, 0, 1920, 1080), QPoint(745, 744)},
        // Near the left edge of a second screen to the right of the first.
        {"second screen left", QRect(1930, 0, 24, 24), panel, QRect(1920, 0, 1280, 800), QPoint(1920, 28)},
        // A screen too short for the panel: its top edge, not above it.
        {"short screen", QRect(100, 0, 24, 24), QSize(340, 900), QRect(0, 0, 1024, 600), QPoint(0, 0)},
    };
    for (const auto& c : cases) EXPECT_EQ(panelPosition(c.icon, c.panel, c.screen), c.expected) << c.name;
}

TEST(LaunchRuleTest, OnlyASignedInComputerWithBothPermissionsAndATrayStartsWithoutTheWindow) {
    for (int bits = 0; bits < 16; ++bits) {
        const LaunchState state{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
        const bool expected = bits != 15;
        EXPECT_EQ(windowOpensAtLaunch(state), expected)
            << "signed in " << state.signedIn << ", screen " << state.screenAccess << ", input "
            << state.inputAccess << ", tray " << state.trayAvailable;
    }
}

QImage imageOf(const QIcon& icon) { return icon.pixmap(22, 22).toImage().convertToFormat(QImage::Format_ARGB32); }

// The colour of the icon's most opaque pixel.
QColor inkOf(const QIcon& icon) {
    const QImage image = imageOf(icon);
    QColor ink;
    int strongest = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (const QColor c = image.pixelColor(x, y); c.alpha() > strongest) {
                strongest = c.alpha();
                ink = QColor(c.red(), c.green(), c.blue());
            }
    return ink;
}

int differingPixels(const QImage& a, const QImage& b) {
    int count = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (qAbs(qAlpha(a.pixel(x, y)) - qAlpha(b.pixel(x, y))) > 64) ++count;
    return count;
}

SessionSnapshot session(const std::string& viewer) {
    SessionSnapshot snapshot;
    snapshot.viewerName = viewer;
    return snapshot;
}

TEST(TrayIconTest, SymbolFollowsTheSessionsAndTheAppearance) {
    test::UiTestHost host;
    TrayIcon tray;
    int changes = 0;
    QObject::connect(&tray, &TrayIcon::symbolChanged, [&] { ++changes; });
    EXPECT_EQ(tray.symbol(), TrayIcon::kIdleSymbol);
    const QImage idle = imageOf(tray.icon());
    EXPECT_EQ(inkOf(tray.icon()), QColor(0x15, 0x15, 0x15)) << "the light appearance's text colour";

    host.host->sessions.set({{"pair-1", session("Ada’s iPad")}});
    EXPECT_EQ(tray.symbol(), TrayIcon::kLiveSymbol);
    EXPECT_GT(differingPixels(imageOf(tray.icon()), idle), 20) << "the live symbol is another picture";

    // A second session changes nothing that shows.
    host.host->sessions.set({{"pair-1", session("Ada’s iPad")}, {"pair-2", session("Bob’s iPhone")}});
    EXPECT_EQ(changes, 1);

    host.appearance->setDark(true);
    EXPECT_EQ(inkOf(tray.icon()), QColor(0xF2, 0xF2, 0xF2)) << "the dark appearance's text colour";

    host.host->sessions.set({});
    EXPECT_EQ(tray.symbol(), TrayIcon::kIdleSymbol);
    EXPECT_EQ(differingPixels(imageOf(tray.icon()), idle), 0) << "the same picture, in the other colour";
    EXPECT_EQ(changes, 2);
}

class TrayPanelWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (QGuiApplication::platformName() == QLatin1String("offscreen"))
            GTEST_SKIP() << "window focus needs the test X server";
    }

    // Opens the panel under an icon at the top right of the primary screen.
    QQuickView& openPanel() {
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        icon_ = QRect(screen.right() - 200, 0, 24, 24);
        panel.open(icon_);
        QQuickView* view = panel.view();
        if (!view) throw std::runtime_error("the panel did not open");
        if (!QTest::qWaitForWindowExposed(view, 20000)) throw std::runtime_error("the panel was not shown");
        return *view;
    }

    test::UiTestHost host;
    TrayPanel panel;
    QRect icon_;
};

TEST_F(TrayPanelWindowTest, AClickOpensTheMenuUnderTheIconAndASecondClosesIt) {
    QQuickView& first = openPanel();
    EXPECT_EQ(first.source(), QUrl(QStringLiteral("qrc:/Brivel/Ui/MenuView.qml")));
    EXPECT_TRUE(first.flags().testFlag(Qt::FramelessWindowHint));
    EXPECT_GE(first.width(), 340);
    EXPECT_EQ(first.position().y(), icon_.bottom() + 1 + 4) << "just under the icon";
    EXPECT_NEAR(first.position().x() + first.width() / 2, icon_.center().x(), 1) << "centred on it";
    const QPointer<QQuickView> firstView(&first);

    panel.toggle(icon_);
    EXPECT_FALSE(panel.isOpen());
    EXPECT_TRUE(processEventsUntil([&] {
        // The window goes once the event loop is back at its top, which a test's waits never are.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return firstView.isNull();
    })) << "the closed panel's window goes";

    // Made afresh: a view's state does not outlive the panel.
    panel.toggle(icon_);
    ASSERT_TRUE(panel.isOpen());
    EXPECT_NE(panel.view()->rootObject(), nullptr);
}

TEST_F(TrayPanelWindowTest, PanelClosesWhenItLosesTheFocus) {
    QQuickView& view = openPanel();
    ASSERT_TRUE(processEventsUntil([&] { return view.isActive(); })) << "the panel takes the focus when it opens";

    QWindow other;
    other.setGeometry(20, 20, 200, 100);
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other, 20000));
    other.requestActivate();
    EXPECT_TRUE(processEventsUntil([&] { return !panel.isOpen(); })) << "another window took the focus";
}

TEST_F(TrayPanelWindowTest, QuitInThePanelIsTheProgramsQuit) {
    QQuickView& view = openPanel();
    ASSERT_TRUE(processEventsUntil([&] { return view.isActive(); }));
    // The menu's Quit: the last of the bottom row, 90 wide, 16 in from the panel's edges.
    const QPoint quit(view.width() - 16 - 45, view.height() - 16 - 8);
    QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier, quit);
    EXPECT_TRUE(processEventsUntil([&] { return host.quits == 1; }));
    EXPECT_EQ(host.windowOpens, 0);
}

}  // namespace
}  // namespace brivel::ui
