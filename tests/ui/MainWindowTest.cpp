// The main window as the program shows it, on the test X server: its size limits, the sidebar, the
// selection of panes by mouse, the layouts that follow the account, opening and closing, and a
// GUI thread that stays free while the account server is slow.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QRasterWindow>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "session/SessionSnapshot.hpp"
#include "support/ui/UiRender.hpp"
#include "support/ui/UiTestHost.hpp"
#include "support/ui/UiWaits.hpp"
#include "ui/window/MainWindowScene.hpp"

namespace brivel::ui {
namespace {

bool onX11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

xcb_connection_t* xcbConnection() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

using test::findItem;

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!onX11()) GTEST_SKIP() << "needs the test X server";
    }

    // Opens the window and waits until it has drawn.
    void open() {
        scene.open();
        ASSERT_TRUE(scene.window());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(scene.window(), 20000));
    }

    QQuickItem* item(const char* name) const {
        return scene.window() ? findItem(scene.window()->contentItem(), QString::fromLatin1(name)) : nullptr;
    }

    QQuickItem* loaded(const char* loaderName) const {
        QQuickItem* loader = item(loaderName);
        return loader ? loader->property("item").value<QQuickItem*>() : nullptr;
    }

    // The pane now shown, by its QML type.
    QString paneType() const {
        QQuickItem* pane = loaded("pane");
        return pane ? QString::fromLatin1(pane->metaObject()->className()) : QString();
    }

    void click(QQuickItem* target) {
        ASSERT_TRUE(target);
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(scene.window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }

    bool signedInShown() const { return loaded("signedInLayer") && !loaded("signInLayer"); }
    bool signInShown() const { return loaded("signInLayer") && !loaded("signedInLayer"); }

    test::UiTestHost host;
    QQmlEngine engine;
    MainWindowScene scene{engine};
};

// The window opens at its default size and cannot be made smaller than its minimum: the window
// manager is told so, and a smaller request is refused.
TEST_F(MainWindowTest, OpensAt900By600AndKeepsItsMinimumSize) {
    open();
    QQuickWindow& window = *scene.window();
    EXPECT_EQ(window.title(), "Mirrova");
    EXPECT_EQ(window.size(), QSize(900, 600));
    EXPECT_EQ(window.minimumSize(), QSize(720, 520));

    // WM_NORMAL_HINTS: flags, x, y, width, height, min width, min height, ...; PMinSize is 1 << 4.
    xcb_connection_t* connection = xcbConnection();
    ASSERT_TRUE(connection);
    auto* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, xcb_window_t(window.winId()), XCB_ATOM_WM_NORMAL_HINTS,
                                     XCB_ATOM_WM_SIZE_HINTS, 0, 18),
        nullptr);
    ASSERT_TRUE(reply);
    ASSERT_GE(xcb_get_property_value_length(reply), 7 * 4);
    const auto* hints = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    EXPECT_TRUE(hints[0] & (1u << 4));
    EXPECT_EQ(hints[5], 720u);
    EXPECT_EQ(hints[6], 520u);
    std::free(reply);

    // Another client (xdotool windowsize, say) shrinks it on a server without a window manager.
    const std::uint32_t smaller[] = {600, 400};
    xcb_configure_window(connection, xcb_window_t(window.winId()), XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                         smaller);
    xcb_flush(connection);
    bool shrank = false;
    const auto watch = QObject::connect(&window, &QWindow::widthChanged, [&](int width) { shrank |= width < 720; });
    test::processEventsUntil([&] { return shrank; }, 5);
    QObject::disconnect(watch);
    EXPECT_TRUE(test::processEventsUntil([&] { return window.width() >= 720 && window.height() >= 520; }));
    QQuickItem* content = scene.content();
    ASSERT_TRUE(content);
    EXPECT_TRUE(test::processEventsUntil([&] { return content->width() >= 720 && content->height() >= 520; }));
    auto* geometry =
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, xcb_window_t(window.winId())), nullptr);
    ASSERT_TRUE(geometry);
    EXPECT_GE(geometry->width, 720);
    EXPECT_GE(geometry->height, 520);
    std::free(geometry);
}

// The sidebar is exactly 210 wide, then a one-pixel rule, then the pane on the window's backdrop.
TEST_F(MainWindowTest, SidebarIs210WideThenARule) {
    host.signIn();
    open();
    ASSERT_TRUE(test::processEventsUntil([&] { return signedInShown(); }));
    const QImage picture = scene.window()->grabWindow();
    const int y = 300;  // between the rows and the footer: plain colour
    EXPECT_EQ(picture.pixelColor(5, y), QColor(0xFF, 0xFF, 0xFF));    // surface
    EXPECT_EQ(picture.pixelColor(209, y), QColor(0xFF, 0xFF, 0xFF));  // surface to the last column
    EXPECT_EQ(picture.pixelColor(210, y), QColor(0xE5, 0xE2, 0xDC));  // border: the rule
    EXPECT_EQ(picture.pixelColor(211, y), QColor(0xF6, 0xF5, 0xF2));  // background
    EXPECT_EQ(picture.pixelColor(890, y), QColor(0xF6, 0xF5, 0xF2));
}

// A click on a row shows that row's pane; Overview is first. A pane scrolled down starts at the
// top of a fresh scroll area when it is selected again.
TEST_F(MainWindowTest, ClickedRowShowsItsPaneFromTheTop) {
    host.signIn();
    open();
    ASSERT_TRUE(test::processEventsUntil([&] { return signedInShown(); }));
    EXPECT_TRUE(paneType().startsWith("OverviewPane")) << paneType().toStdString();

    const char* types[] = {"OverviewPane", "DevicesPane", "AccountPane", "SettingsPane"};
    for (int row : {2, 1, 3, 0}) {
        SCOPED_TRACE(types[row]);
        click(item(("sidebarRow" + std::to_string(row)).c_str()));
        EXPECT_TRUE(test::processEventsUntil([&] { return paneType().startsWith(types[row]); }))
            << paneType().toStdString();
    }

    // Make the pane taller than the window and scroll it down.
    QQuickItem* pane = loaded("pane");
    ASSERT_TRUE(pane);
    pane->setHeight(3000);
    QPointer<QQuickItem> scroll = item("detailScroll");
    ASSERT_TRUE(scroll);
    scroll->setProperty("contentY", 800);
    test::processEventsUntil([] { return false; }, 0.1);
    ASSERT_EQ(scroll->property("contentY").toDouble(), 800);

    click(item("sidebarRow1"));
    ASSERT_TRUE(test::processEventsUntil([&] { return paneType().startsWith("DevicesPane"); }));
    click(item("sidebarRow0"));
    ASSERT_TRUE(test::processEventsUntil([&] { return paneType().startsWith("OverviewPane"); }));
    QQuickItem* fresh = item("detailScroll");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->property("contentY").toDouble(), 0);
    EXPECT_LT(loaded("pane")->height(), 3000);
}

// The account going offline changes the footer and nothing else; a sign-out brings the sign-in
// view back.
TEST_F(MainWindowTest, FooterGoesOfflineAndSignOutReturnsToSignIn) {
    host.signIn("ada@example.com", "Ada Lovelace");
    open();
    ASSERT_TRUE(test::processEventsUntil([&] { return signedInShown(); }));
    QQuickItem* status = item("footerStatus");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->property("text").toString(), "Signed in");
    EXPECT_EQ(item("footerName")->property("text").toString(), "Ada Lovelace");

    host.server.script("GET /api/account", 503, R"({"error":"maintenance"})");
    bool refreshed = false;
    host.account->refresh([&](bool) { refreshed = true; });
    ASSERT_TRUE(test::processEventsUntil([&] { return refreshed; }));
    EXPECT_EQ(status->property("text").toString(), "Offline");
    EXPECT_TRUE(signedInShown());

    bool signedOut = false;
    host.account->signOut([&] { signedOut = true; });
    ASSERT_TRUE(test::processEventsUntil([&] { return signedOut; }));
    EXPECT_TRUE(test::processEventsUntil([&] { return signInShown(); }));
}

// The Overview row's dot comes with the first live session and pulses, though the sidebar was
// drawn before any session was live.
TEST_F(MainWindowTest, OverviewDotPulsesForASessionThatStartsWhileTheWindowIsOpen) {
    host.signIn();
    open();
    ASSERT_TRUE(test::processEventsUntil([&] { return signedInShown(); }));
    QQuickItem* ring = findItem(item("sidebarRow0"), QStringLiteral("dotRing"));
    ASSERT_TRUE(ring);
    EXPECT_FALSE(ring->isVisible());

    SessionSnapshot session;
    session.viewerName = "Ann";
    host.host->sessions.set({{"A", session}});
    ASSERT_TRUE(test::processEventsUntil([&] { return ring->isVisible(); }));
    const qreal scale = ring->scale();
    EXPECT_TRUE(test::processEventsUntil([&] { return ring->scale() != scale; }, 5));

    host.host->sessions.set({});
    EXPECT_TRUE(test::processEventsUntil([&] { return !ring->isVisible(); }));
}

// Opening again brings the one window to the front with the keyboard; closing hides it and lets
// its views go, and the next open starts with new ones.
TEST_F(MainWindowTest, ReopenRaisesTheOneWindowAndCloseDiscardsItsViews) {
    open();
    QPointer<QQuickItem> first = scene.content();
    ASSERT_TRUE(first);

    QRasterWindow other;
    other.resize(1000, 700);
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other, 20000));
    other.raise();
    other.requestActivate();

    const auto stackedAbove = [&] {
        xcb_connection_t* connection = xcbConnection();
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        auto* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
        const xcb_window_t* children = xcb_query_tree_children(tree);
        const std::vector<xcb_window_t> order(children, children + xcb_query_tree_children_length(tree));
        std::free(tree);
        const auto ours = std::find(order.begin(), order.end(), xcb_window_t(scene.window()->winId()));
        const auto theirs = std::find(order.begin(), order.end(), xcb_window_t(other.winId()));
        return ours != order.end() && theirs != order.end() && ours > theirs;  // bottom to top
    };
    ASSERT_TRUE(test::processEventsUntil([&] { return !stackedAbove(); }));

    scene.open();
    EXPECT_TRUE(test::processEventsUntil(stackedAbove));
    EXPECT_TRUE(test::processEventsUntil([&] { return QGuiApplication::focusWindow() == scene.window(); }));
    EXPECT_EQ(scene.content(), first.data()) << "the open window keeps its views";
    int mirrovas = 0;
    for (QWindow* window : QGuiApplication::topLevelWindows())
        if (window->isVisible() && window->title() == "Mirrova") ++mirrovas;
    EXPECT_EQ(mirrovas, 1);

    scene.window()->close();
    EXPECT_TRUE(test::processEventsUntil([&] { return !first; })) << "the closed window's views are gone";
    EXPECT_FALSE(scene.window()->isVisible());

    scene.open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(scene.window(), 20000));
    EXPECT_TRUE(scene.content());
}

// Ctrl+Q in the window quits as the tray menu's Quit does, also while a text field has the keyboard
// or a modal sheet covers the window; a plain Q is only typed.
TEST_F(MainWindowTest, CtrlQQuitsLikeTheMenusQuit) {
    open();
    QQuickWindow* window = scene.window();
    QQuickItem* email = nullptr;
    ASSERT_TRUE(test::processEventsUntil([&] {
        email = findItem(item("emailField"), QStringLiteral("fieldInput"));
        return email && email->hasActiveFocus();
    }));
    QTest::keyClick(window, Qt::Key_Q);
    EXPECT_EQ(host.quits, 0);
    EXPECT_EQ(email->property("text").toString().toStdString(), "q");
    QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(host.quits, 1);
    EXPECT_EQ(email->property("text").toString().toStdString(), "q");

    host.signIn();
    ASSERT_TRUE(test::processEventsUntil([&] { return signedInShown(); }));
    click(item("sidebarRow2"));
    ASSERT_TRUE(test::processEventsUntil([&] { return item("deleteButton") && item("deleteButton")->isVisible(); }));
    click(item("deleteButton"));
    ASSERT_TRUE(test::processEventsUntil([&] { return item("confirmDeleteButton") && item("confirmDeleteButton")->isVisible(); }));
    QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(host.quits, 2);
    EXPECT_TRUE(host.server.requests("DELETE /api/account").empty());
}

// The detail area shows a thin scroller while its pane is taller than the window, and none while
// the pane fits; it follows the scrolling to the end.
TEST_F(MainWindowTest, ScrollerShowsWhileThePaneOverflows) {
    host.signIn();
    open();
    ASSERT_TRUE(test::processEventsUntil([&] { return signedInShown(); }));
    click(item("sidebarRow3"));
    ASSERT_TRUE(test::processEventsUntil([&] { return paneType().startsWith("SettingsPane"); }));
    QQuickItem* pane = loaded("pane");
    ASSERT_TRUE(pane);
    QQuickItem* scroll = item("detailScroll");
    ASSERT_TRUE(scroll);
    const QColor background(0xF6, 0xF5, 0xF2);
    const auto knobColour = [&] {
        QQuickItem* knob = item("detailScrollerKnob");
        const QPointF centre = knob->mapToScene(QPointF(knob->width() / 2, knob->height() / 2));
        return scene.window()->grabWindow().pixelColor(centre.toPoint());
    };

    // Settings is a little taller than a 600-pixel window.
    ASSERT_TRUE(test::processEventsUntil([&] { return pane->height() > 0; }));
    ASSERT_GT(scroll->property("contentHeight").toDouble(), scroll->height());
    QQuickItem* scroller = item("detailScroller");
    ASSERT_TRUE(scroller);
    EXPECT_TRUE(test::processEventsUntil([&] { return scroller->isVisible(); }));
    EXPECT_LE(scroller->width(), 12);
    EXPECT_EQ(scroller->mapToScene(QPointF(scroller->width(), 0)).x(), double(scene.window()->width()));
    EXPECT_NE(knobColour(), background);
    QQuickItem* knob = item("detailScrollerKnob");
    EXPECT_LT(knob->mapToScene(QPointF(0, 0)).y(), 10);

    // At the end of the pane the knob reaches the bottom of the area.
    pane->setHeight(3000);
    scroll->setProperty("contentY", scroll->property("contentHeight").toDouble() - scroll->height());
    EXPECT_TRUE(test::processEventsUntil([&] {
        return knob->mapToScene(QPointF(0, knob->height())).y() > scene.window()->height() - 10;
    }));
    EXPECT_NE(knobColour(), background);

    // A fresh Settings pane in a taller window fits: no scroller.
    click(item("sidebarRow1"));
    ASSERT_TRUE(test::processEventsUntil([&] { return paneType().startsWith("DevicesPane"); }));
    click(item("sidebarRow3"));
    ASSERT_TRUE(test::processEventsUntil([&] { return paneType().startsWith("SettingsPane"); }));
    scene.window()->resize(900, 1100);
    QQuickItem* fits = item("detailScroll");
    ASSERT_TRUE(fits);
    ASSERT_TRUE(test::processEventsUntil([&] {
        return fits->height() == 1100 && fits->property("contentHeight").toDouble() < fits->height();
    }));
    EXPECT_TRUE(test::processEventsUntil([&] { return !item("detailScroller")->isVisible(); }));
    const QImage picture = scene.window()->grabWindow();
    for (int y = 20; y < 1080; y += 40) EXPECT_EQ(picture.pixelColor(scene.window()->width() - 5, y), background) << y;
}

// A slow account server holds no frame back: while a refresh, or a sign-in, waits 5 s for its
// reply, a timer on the GUI thread keeps firing and the window keeps drawing.
TEST_F(MainWindowTest, WindowKeepsDrawingWhileTheServerStalls) {
    struct Case {
        const char* route;
        bool signedIn;
    };
    for (const Case c : {Case{"GET /api/account", true}, Case{"POST /api/auth/email/verify", false}}) {
        SCOPED_TRACE(c.route);
        test::UiTestHost& h = host;
        if (c.signedIn && !h.account->signedIn()) h.signIn();
        if (!c.signedIn && h.account->signedIn()) {
            bool out = false;
            h.account->signOut([&] { out = true; });
            ASSERT_TRUE(test::processEventsUntil([&] { return out; }));
        }
        open();
        h.server.delay(c.route, 5);

        bool done = false;
        if (c.signedIn) {
            h.account->refresh([&](bool) { done = true; });
        } else {
            h.server.createAccount("grace@example.com");
            bool sent = false;
            h.account->startEmail("grace@example.com", [&](auto) { sent = true; });
            ASSERT_TRUE(test::processEventsUntil([&] { return sent; }));
            h.account->verifyEmail("grace@example.com", h.server.emailCode("grace@example.com").value_or(""),
                                   [&](auto) { done = true; });
        }

        int frames = 0;
        const auto counting = QObject::connect(scene.window(), &QQuickWindow::frameSwapped, [&] { ++frames; });
        QElapsedTimer clock;
        clock.start();
        qint64 last = 0, longestGap = 0;
        int ticks = 0;
        QTimer timer;
        timer.setInterval(50);
        QObject::connect(&timer, &QTimer::timeout, [&] {
            ++ticks;
            longestGap = std::max(longestGap, clock.elapsed() - last);
            last = clock.elapsed();
            scene.window()->update();
        });
        timer.start();
        ASSERT_TRUE(test::processEventsUntil([&] { return done; }, 30));
        timer.stop();
        QObject::disconnect(counting);
        h.server.delay(c.route, 0);

        EXPECT_GE(clock.elapsed(), 4500) << "the reply came before the stall ended";
        // About 100 ticks in 5 s; a loaded machine may skip some, a blocked thread would skip all.
        EXPECT_GE(ticks, 40);
        EXPECT_GE(frames, 20);
        EXPECT_LT(longestGap, 1500);
    }
}

}  // namespace
}  // namespace brivel::ui
