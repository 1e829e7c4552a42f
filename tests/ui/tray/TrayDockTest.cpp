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

    // The icon's place on screen.
    QImage iconOnScreen() {
        const QRect place = tray_->geometry();
        return QGuiApplication::primaryScreen()
            ->grabWindow(0, place.x(), place.y(), place.width(), place.height())
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
    }

    static int differingPixels(const QImage& a, const QImage& b) {
        if (a.size() != b.size()) return a.width() * a.height();
        int count = 0;
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x) {
                const QColor c = a.pixelColor(x, y), d = b.pixelColor(x, y);
                if (std::abs(c.red() - d.red()) + std::abs(c.green() - d.green()) + std::abs(c.blue() - d.blue()) > 96)
                    ++count;
            }
        return count;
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
    QImage idle;
    ASSERT_TRUE(processEventsUntil([&] {
        idle = iconOnScreen();
        QImage tray(idle.size(), idle.format());
        tray.fill(idle.pixel(0, 0));  // a corner: the tray around the symbol
        return differingPixels(idle, tray) > 10;
    })) << "the idle symbol is not drawn";

    SessionSnapshot snapshot;
    snapshot.viewerName = "Ada’s iPad";
    host.host->sessions.set({{"pair-1", snapshot}});
    int changed = 0;
    EXPECT_TRUE(processEventsUntil([&] { return (changed = differingPixels(iconOnScreen(), idle)) > 20; }))
        << "the live symbol is not drawn: " << changed << " pixels changed";

    host.host->sessions.set({});
    EXPECT_TRUE(processEventsUntil([&] { return (changed = differingPixels(iconOnScreen(), idle)) == 0; }))
        << "the idle symbol did not come back: " << changed << " pixels differ";
}

}  // namespace
}  // namespace brivel::ui
