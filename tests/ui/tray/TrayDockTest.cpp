// The tray icon in a real tray (trayer on the test X server of its own): it docks, a real click
// on it opens the menu panel under it and a second one closes it, and what it shows follows the
// live sessions.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QQuickView>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>

#include <cstdlib>
#include <string>

#include "platform/Services.hpp"
#include "session/SessionSnapshot.hpp"
#include "support/ui/UiTestHost.hpp"
#include "support/ui/UiWaits.hpp"
#include "ui/tray/TrayIcon.hpp"

namespace brivel::ui {
namespace {

using test::processEventsUntil;

class TrayDockTest : public ::testing::Test {
protected:
    void SetUp() override {
        BRIVEL_REQUIRE_SERVICE("BRIVEL_TEST_DISPLAY_TRAY", "The test X server with a tray");
        tray_ = std::make_unique<TrayIcon>();
        tray_->show();
        // Before the tray takes it in, the icon is a window of its own at the screen's origin; the
        // tray sits at the top right.
        ASSERT_TRUE(processEventsUntil([&] { return tray_->geometry().x() > 0; })) << "the icon never docked";
        ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    }

    // A real click of the first button at the icon's centre, as the user makes it.
    void clickIcon() {
        const QPoint at = tray_->geometry().center();
        const int status = QProcess::execute(QStringLiteral("xdotool"),
                                             {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                                              QStringLiteral("click"), QStringLiteral("1")});
        ASSERT_EQ(status, 0) << "xdotool failed";
    }

    // Pixels of the icon's place on screen that differ from the tray around it.
    int inkOnScreen() {
        const QRect place = tray_->geometry();
        const QImage image = QGuiApplication::primaryScreen()
                                 ->grabWindow(0, place.x(), place.y(), place.width(), place.height())
                                 .toImage()
                                 .convertToFormat(QImage::Format_RGB32);
        const QColor tray = image.pixelColor(0, 0);  // a corner: outside the symbol
        int ink = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                const int distance = std::abs(c.red() - tray.red()) + std::abs(c.green() - tray.green()) +
                                     std::abs(c.blue() - tray.blue());
                if (distance > 96) ++ink;
            }
        return ink;
    }

    test::UiTestHost host;
    std::unique_ptr<TrayIcon> tray_;
};

TEST_F(TrayDockTest, AClickOnTheIconOpensThePanelUnderItAndASecondClosesIt) {
    clickIcon();
    ASSERT_TRUE(processEventsUntil([&] { return tray_->panel().isOpen(); })) << "the click did not open the panel";
    QQuickView* view = tray_->panel().view();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view, 20000));
    const QRect icon = tray_->geometry();
    EXPECT_GT(view->position().y(), icon.bottom()) << "below the icon of a top tray";
    EXPECT_LE(view->geometry().right(), QGuiApplication::primaryScreen()->geometry().right()) << "on the screen";
    EXPECT_TRUE(view->geometry().left() <= icon.center().x() && icon.center().x() <= view->geometry().right())
        << "under the icon";

    clickIcon();
    EXPECT_TRUE(processEventsUntil([&] { return !tray_->panel().isOpen(); })) << "the second click did not close it";
}

TEST_F(TrayDockTest, IconOnScreenSwitchesWithTheSessions) {
    int idle = 0;
    ASSERT_TRUE(processEventsUntil([&] { return (idle = inkOnScreen()) > 10; })) << "the idle symbol is not drawn";

    SessionSnapshot snapshot;
    snapshot.viewerName = "Ada’s iPad";
    host.host->sessions.set({{"pair-1", snapshot}});
    int live = 0;
    EXPECT_TRUE(processEventsUntil([&] { return (live = inkOnScreen()) > idle * 3 / 2; }))
        << "the live symbol (a filled circle) is not drawn: " << live << " pixels against " << idle;

    host.host->sessions.set({});
    int again = 0;
    EXPECT_TRUE(processEventsUntil([&] { return (again = inkOnScreen()) < live * 2 / 3; }))
        << "the idle symbol did not come back: " << again << " pixels against " << live;
}

}  // namespace
}  // namespace brivel::ui
