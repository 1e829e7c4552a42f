// The tray icon in a real tray (trayer on the test X server of its own): it docks, a real click
// on it opens the menu panel under it and a second one closes it, and what it shows follows the
// live sessions and the colours the tray names.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QQuickView>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Services.hpp"
#include "platform/linux/xtray/X11TrayColors.hpp"
#include "session/SessionSnapshot.hpp"
#include "support/ui/UiTestHost.hpp"
#include "support/ui/UiWaits.hpp"
#include "support/desktop/XAtom.hpp"
#include "ui/tray/TrayIcon.hpp"

namespace brivel::ui {
namespace {

using test::processEventsUntil;

// The _NET_SYSTEM_TRAY_COLORS of the running tray's manager window (trayer names none itself),
// taken away again when the test ends.
class TrayManagerColors {
public:
    TrayManagerColors() : connection_(xcb_connect(nullptr, nullptr)) {
        colors_ = atom("_NET_SYSTEM_TRAY_COLORS");
        auto* owner = xcb_get_selection_owner_reply(
            connection_, xcb_get_selection_owner(connection_, atom("_NET_SYSTEM_TRAY_S0")), nullptr);
        manager_ = owner ? owner->owner : xcb_window_t(XCB_WINDOW_NONE);
        std::free(owner);
    }
    ~TrayManagerColors() {
        if (manager_ != XCB_WINDOW_NONE) xcb_delete_property(connection_, manager_, colors_);
        xcb_disconnect(connection_);
    }
    bool found() const { return manager_ != XCB_WINDOW_NONE; }
    // Sixteen bits a channel: foreground, then error, warning and success.
    void setForeground(std::uint16_t red, std::uint16_t green, std::uint16_t blue) {
        const std::vector<std::uint32_t> values{red, green, blue, 0xFFFF, 0, 0, 0xFFFF, 0xFFFF, 0, 0, 0xFFFF, 0};
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, manager_, colors_, XCB_ATOM_CARDINAL, 32,
                            std::uint32_t(values.size()), values.data());
        xcb_flush(connection_);
    }
    void remove() {
        xcb_delete_property(connection_, manager_, colors_);
        xcb_flush(connection_);
    }

private:
    xcb_atom_t atom(const char* name) { return ::brivel::test::internAtom(connection_, name); }

    xcb_connection_t* connection_;
    xcb_atom_t colors_ = XCB_ATOM_NONE;
    xcb_window_t manager_ = XCB_WINDOW_NONE;
};

class TrayDockTest : public ::testing::Test {
protected:
    void SetUp() override {
        BRIVEL_REQUIRE_SERVICE("BRIVEL_TEST_DISPLAY_TRAY", "The test X server with a tray");
        // The tray's colours as the program reads them.
        std::string problem;
        host.context->trayColors = X11TrayColors::create(problem);
        ASSERT_NE(host.context->trayColors, nullptr) << problem;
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

    // The pixels of `image` within a few steps of `color`.
    static int pixelsOf(const QImage& image, QColor color) {
        int count = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                count += std::abs(c.red() - color.red()) + std::abs(c.green() - color.green()) +
                             std::abs(c.blue() - color.blue()) <= 12;
            }
        return count;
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

TEST_F(TrayDockTest, IconTakesTheForegroundTheTrayNames) {
    const QColor orange(0xFF, 0x88, 0x00);
    ASSERT_TRUE(processEventsUntil([&] { return pixelsOf(iconOnScreen(), QColor(0xF5, 0xF5, 0xF5)) > 10; }))
        << "a tray that names no colour: the light symbol with its dark rim";
    EXPECT_EQ(pixelsOf(iconOnScreen(), orange), 0);

    TrayManagerColors colors;
    ASSERT_TRUE(colors.found()) << "no tray owns the selection";
    colors.setForeground(0xFFFF, 0x8888, 0x0000);
    int shown = 0;
    EXPECT_TRUE(processEventsUntil([&] { return (shown = pixelsOf(iconOnScreen(), orange)) > 20; }))
        << "the icon is not drawn in the tray's foreground: " << shown << " pixels of it";
    EXPECT_EQ(pixelsOf(iconOnScreen(), QColor(0x15, 0x15, 0x15)), 0) << "and without the rim";

    colors.remove();
    EXPECT_TRUE(processEventsUntil([&] { return pixelsOf(iconOnScreen(), orange) == 0; }))
        << "the tray no longer names a colour";
}

}  // namespace
}  // namespace brivel::ui
