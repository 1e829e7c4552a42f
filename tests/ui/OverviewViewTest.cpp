// The overview pane, its cards and the tray panel, drawn: a few pixel probes at solid points and
// real mouse clicks through QTest on the rendered buttons.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QtTest/QTest>

#include <memory>
#include <string>

#include "support/host/SessionRig.hpp"
#include "support/ui/UiRender.hpp"
#include "support/ui/UiTestHost.hpp"
#include "support/ui/UiWaits.hpp"
#include "ui/UiContext.hpp"

namespace brivel::ui {
namespace {

using test::grab;
using test::processEventsUntil;
using test::showQml;

const QColor lightBackground(0xF6, 0xF5, 0xF2);
const QColor lightSurface(0xFF, 0xFF, 0xFF);
const QColor lightAccent(0xD2, 0x3F, 0x1A);
const QColor darkBackground(0x11, 0x11, 0x11);

// A view of type `type` on the backdrop, `width` wide at (16, 16), with more `properties`.
std::unique_ptr<QQuickView> show(const char* type, int width, QSize size, const char* properties = "") {
    return showQml(QByteArray("import Brivel.Ui\nimport QtQuick\nimport Brivel.Ui\n"
                              "Rectangle { color: Palette.background\n") +
                       type + " { objectName: \"shown\"; x: 16; y: 16; width: " + QByteArray::number(width) + "; " +
                       properties + " } }",
                   size);
}

// Repeaters' items are found through the item tree, not the object tree.
QQuickItem* find(QQuickView& view, const QString& name) { return test::findItem(view.rootObject(), name); }

bool shown(QQuickItem* item) { return item && item->isVisible(); }

void click(QQuickView& view, QQuickItem* item) {
    ASSERT_TRUE(item);
    QTest::mouseClick(&view, Qt::LeftButton, {}, item->mapToScene({item->width() / 2, item->height() / 2}).toPoint());
}

SessionSnapshot snap(std::string viewer) {
    SessionSnapshot s;
    s.viewerName = std::move(viewer);
    return s;
}

class OverviewViewTest : public ::testing::Test {
protected:
    test::UiTestHost h;
};

// A missing permission shows its card with "Allow"; the click asks and reads again at once, so
// the row turns to "Allowed" and its button goes; with both granted the card goes.
TEST_F(OverviewViewTest, AllowOnThePermissionsCard) {
    h.permissions->input = false;
    h.host->refreshPermissions();
    auto view = show("OverviewPane", 560, QSize(592, 900));
    auto* card = find(*view, "permissionsCard");
    ASSERT_TRUE(shown(card));
    EXPECT_EQ(find(*view, "allow-screen"), nullptr);
    h.permissions->inputAfterRequest = true;
    click(*view, find(*view, "allow-input"));
    EXPECT_EQ(h.permissions->inputRequests, 1);
    EXPECT_TRUE(processEventsUntil([&] { return !card->isVisible(); }));
}

// The pane lists a card per session in the one order and drops one when its session goes; the
// get-the-app card shows only without pairs.
TEST_F(OverviewViewTest, CardsFollowThePublishedState) {
    auto view = show("OverviewPane", 560, QSize(592, 1200));
    EXPECT_TRUE(shown(find(*view, "getAppCard")));
    EXPECT_FALSE(shown(find(*view, "permissionsCard")));

    HostPair ann;
    ann.pairID = "A";
    ann.viewerName = "Ann";
    h.host->pairs.set({ann});
    h.host->sessions.set({{"B", snap("Zed")}, {"A", snap("Ann")}});
    ASSERT_TRUE(processEventsUntil([&] { return shown(find(*view, "session-A")) && shown(find(*view, "session-B")); }));
    grab(*view);  // laid out and drawn
    EXPECT_FALSE(shown(find(*view, "getAppCard")));
    EXPECT_LT(find(*view, "session-A")->mapToScene({0, 0}).y(), find(*view, "session-B")->mapToScene({0, 0}).y());

    h.host->sessions.set({{"B", snap("Zed")}});
    EXPECT_TRUE(processEventsUntil([&] { return find(*view, "session-A") == nullptr; }));
    EXPECT_TRUE(shown(find(*view, "session-B")));
}

// The panel is 340 wide on the backdrop; its notice and idle card follow the sign-in; its
// buttons open the window and quit.
TEST_F(OverviewViewTest, MenuPanel) {
    auto view = showQml("import Brivel.Ui\nimport QtQuick\nimport Brivel.Ui\n"
                        "Item { MenuView { objectName: \"menu\" } }",
                        QSize(360, 600));
    auto* menu = find(*view, "menu");
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->width(), 340);
    EXPECT_TRUE(shown(find(*view, "signInCard")));
    EXPECT_FALSE(shown(find(*view, "idleCard")));
    QImage image = grab(*view);
    EXPECT_EQ(image.pixelColor(4, 4), lightBackground);
    auto* primary = find(*view, "primaryButton");
    ASSERT_TRUE(primary);
    EXPECT_EQ(image.pixelColor(primary->mapToScene({4, primary->height() / 2}).toPoint()), lightAccent);
    EXPECT_EQ(find(*view, "quitButton")->width(), 90);

    h.signIn();
    ASSERT_TRUE(processEventsUntil([&] { return shown(find(*view, "idleCard")); }));
    EXPECT_FALSE(shown(find(*view, "signInCard")));
    EXPECT_FALSE(shown(find(*view, "permissionsCard")));

    click(*view, primary);
    EXPECT_EQ(h.windowOpens, 1);
    click(*view, find(*view, "quitButton"));
    EXPECT_EQ(h.quits, 1);

    h.appearance->setDark(true);
    EXPECT_EQ(grab(*view).pixelColor(4, 4), darkBackground);
}

// A session card in a window, over a live session whose viewer is a real viewer-role channel:
// clicks on its rendered buttons reach the viewer.
class SessionCardViewTest : public ::testing::Test {
protected:
    SessionCardViewTest() {
        context->mainQueue = rig.main;
        context->host = rig.host;
        setUiContext(context);
        rig.account->keys = {{"A", Bytes(32, 1)}};
        rig.accountLists({test::phone("A", "Ann")});
    }
    ~SessionCardViewTest() override { setUiContext(nullptr); }

    test::SessionRig rig;
    std::shared_ptr<UiContext> context = std::make_shared<UiContext>();
};

TEST_F(SessionCardViewTest, ClicksOnModeAndEnd) {
    auto ann = rig.connect("A", TransportKind::lan, "Ann");
    rig.start(ann, SessionMode::view);
    auto view = show("SessionCard", 400, QSize(432, 200), "key: \"A\"");
    const QImage image = grab(*view);
    auto* end = find(*view, "endButton");
    ASSERT_TRUE(end);
    EXPECT_EQ(image.pixelColor(end->mapToScene({4, end->height() / 2}).toPoint()), lightAccent);

    click(*view, find(*view, "modeButton"));
    rig.run();
    ASSERT_FALSE(ann.controlStates().empty());
    EXPECT_EQ(ann.controlStates().back(), SessionMode::control);

    click(*view, end);
    click(*view, end);
    rig.settle();
    EXPECT_EQ(ann.endings(), std::vector<std::string>{"Ended on the Mac"});
    EXPECT_TRUE(rig.host->sessions->empty());
}

}  // namespace
}  // namespace brivel::ui
