// What assistive technology sees of the views, through Qt's accessibility tree in the process (the
// tree the AT-SPI bridge hands to screen readers): every control the mouse can click is there as
// a button, switch or link with a name and a press action, and pressing it does what a click does.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "account/AccountDevice.hpp"
#include "session/SessionSnapshot.hpp"
#include "support/ui/UiRender.hpp"
#include "support/ui/UiTestHost.hpp"
#include "support/ui/UiWaits.hpp"
#include "ui/overlay/OverlayModel.hpp"
#include "ui/window/MainWindowScene.hpp"

namespace brivel::ui {
namespace {

void collect(QAccessibleInterface* node, std::vector<QAccessibleInterface*>& into, int depth = 0) {
    if (!node || !node->isValid() || depth > 100) return;
    into.push_back(node);
    for (int i = 0; i < node->childCount(); ++i) collect(node->child(i), into, depth + 1);
}

// The window's accessibility tree, from the window down.
std::vector<QAccessibleInterface*> accessibleTree(QQuickWindow& window) {
    std::vector<QAccessibleInterface*> nodes;
    collect(QAccessible::queryAccessibleInterface(&window), nodes);
    return nodes;
}

// Every item that holds a mouse area, shown or not: our clickable controls keep theirs as a direct
// child over their whole frame.
void clickables(QQuickItem* item, std::vector<QQuickItem*>& into) {
    for (QQuickItem* child : item->childItems()) {
        if (child->inherits("QQuickMouseArea")) into.push_back(item);
        clickables(child, into);
    }
}

std::string describe(QQuickItem* item) {
    std::string path;
    for (QQuickItem* at = item; at; at = at->parentItem()) {
        const QString name = at->objectName();
        path = std::string(at->metaObject()->className()) + (name.isEmpty() ? "" : "(" + name.toStdString() + ")") +
               (path.empty() ? "" : " > " + path);
    }
    return path;
}

// Each clickable control of the window is in its accessibility tree (while it is shown) as a
// button, a switch or a link, with a name and a press action. Returns how many were checked.
int expectClickablesExposed(QQuickWindow& window) {
    std::vector<QQuickItem*> controls;
    clickables(window.contentItem(), controls);
    std::set<QObject*> inTree;
    for (QAccessibleInterface* node : accessibleTree(window)) inTree.insert(node->object());
    for (QQuickItem* control : controls) {
        SCOPED_TRACE(describe(control));
        QAccessibleInterface* control11y = QAccessible::queryAccessibleInterface(control);
        if (!control11y) {
            ADD_FAILURE() << "not exposed to assistive technology";
            continue;
        }
        const QAccessible::Role role = control11y->role();
        EXPECT_TRUE(role == QAccessible::Button || role == QAccessible::CheckBox || role == QAccessible::Link)
            << "role " << role;
        EXPECT_FALSE(control11y->text(QAccessible::Name).trimmed().isEmpty());
        QAccessibleActionInterface* actions = control11y->actionInterface();
        EXPECT_TRUE(actions && actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
        if (control->isVisible()) {
            EXPECT_TRUE(inTree.count(control)) << "missing from the window's tree";
        }
    }
    return int(controls.size());
}

// The shown control of that role and name in the window's tree, once there is one (a layout that
// is fading in shows its controls a moment after it was made).
QAccessibleInterface* shownControl(QQuickWindow& window, QAccessible::Role role, const QString& name) {
    QAccessibleInterface* found = nullptr;
    test::processEventsUntil([&] {
        for (QAccessibleInterface* node : accessibleTree(window))
            if (node->role() == role && node->text(QAccessible::Name) == name && !node->state().invisible)
                return (found = node) != nullptr;
        return false;
    });
    return found;
}

// Presses the control the way a screen reader does, through the tree.
void press(QQuickWindow& window, QAccessible::Role role, const QString& name) {
    QAccessibleInterface* control = shownControl(window, role, name);
    ASSERT_TRUE(control) << "no shown " << role << " named " << name.toStdString();
    ASSERT_TRUE(control->actionInterface());
    control->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
}

using test::findItem;

bool shown(QQuickItem* item) { return item && item->isVisible(); }

class AccessibilityTest : public ::testing::Test {
protected:
    QQuickItem* item(const char* name) const {
        return scene.window() ? findItem(scene.window()->contentItem(), QString::fromLatin1(name)) : nullptr;
    }

    QString paneType() const {
        QQuickItem* loader = item("pane");
        QQuickItem* pane = loader ? loader->property("item").value<QQuickItem*>() : nullptr;
        return pane ? QString::fromLatin1(pane->metaObject()->className()) : QString();
    }

    test::UiTestHost host;
    QQmlEngine engine;
    MainWindowScene scene{engine};
};

// The sign-in view, each pane reached through its sidebar row pressed as a screen reader presses
// it (with a live session, a missing permission and a phone on the account, so that every kind of
// control is there), and the delete sheet.
TEST_F(AccessibilityTest, TheWindowsControlsAreNamedButtonsThatPress) {
    scene.open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(scene.window(), 20000));
    QQuickWindow& window = *scene.window();
    ASSERT_TRUE(test::processEventsUntil([&] { return shown(item("sendButton")); }));
    EXPECT_GT(expectClickablesExposed(window), 0);
    // Without an address the send button is disabled: a press through the tree does nothing either.
    ASSERT_FALSE(item("sendButton")->isEnabled());
    QSignalSpy sendClicks(item("sendButton"), SIGNAL(clicked()));
    press(window, QAccessible::Button, "Email me a code");
    EXPECT_EQ(sendClicks.count(), 0);

    host.signIn("ada@example.com", "Ada Lovelace");
    AccountDevice phone;
    phone.id = "iphone-1";
    phone.name = "Ada’s iPhone";
    phone.platform = AccountDevice::Platform::iphone;
    phone.publicKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    host.server.addDevice("ada@example.com", phone);
    SessionSnapshot session;
    session.viewerName = "Ann";
    host.host->sessions.set({{"A", session}});
    host.host->screenAccess.set(false);
    ASSERT_TRUE(test::processEventsUntil([&] { return paneType().startsWith("OverviewPane"); }));

    struct Pane {
        const char* row;
        const char* type;
        const char* ready;  // an item the pane shows once it has what it lists
    };
    for (const Pane pane : {Pane{"Devices", "DevicesPane", "remove-iphone-1"}, Pane{"Account", "AccountPane", "deleteButton"},
                            Pane{"Settings", "SettingsPane", "loginSwitch"}, Pane{"Overview", "OverviewPane", "session-A"}}) {
        SCOPED_TRACE(pane.row);
        press(window, QAccessible::Button, QString::fromLatin1(pane.row));
        ASSERT_TRUE(test::processEventsUntil([&] { return paneType().startsWith(pane.type); })) << paneType().toStdString();
        ASSERT_TRUE(test::processEventsUntil([&] { return shown(item(pane.ready)); }));
        expectClickablesExposed(window);
    }

    press(window, QAccessible::Button, "Account");
    ASSERT_TRUE(test::processEventsUntil([&] { return shown(item("deleteButton")); }));
    press(window, QAccessible::Button, "Delete account");
    ASSERT_TRUE(test::processEventsUntil([&] { return shown(item("confirmDeleteButton")); }));
    expectClickablesExposed(window);
    press(window, QAccessible::Button, "Cancel");
    EXPECT_TRUE(test::processEventsUntil([&] { return !shown(item("confirmDeleteButton")); }));
    EXPECT_TRUE(host.server.requests("DELETE /api/account").empty());
}

// The login switch is a named check box whose press asks for the other state.
TEST_F(AccessibilityTest, TheLoginSwitchPressesLikeAClick) {
    host.signIn();
    scene.open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(scene.window(), 20000));
    QQuickWindow& window = *scene.window();
    ASSERT_TRUE(test::processEventsUntil([&] { return paneType().startsWith("OverviewPane"); }));
    press(window, QAccessible::Button, "Settings");
    ASSERT_TRUE(test::processEventsUntil([&] { return shown(item("loginSwitch")); }));
    press(window, QAccessible::CheckBox, "Open at login");
    EXPECT_EQ(host.loginItem->changes, std::vector<bool>{true});
    EXPECT_TRUE(test::processEventsUntil([&] { return item("loginSwitch")->property("isOn").toBool(); }));
}

// The tray's panel: its buttons, and Quit pressed through the tree.
TEST_F(AccessibilityTest, TheMenuPanelsQuitPresses) {
    auto view = test::showQml("import Brivel.Ui\nimport QtQuick\nimport Brivel.Ui\nItem { MenuView {} }", QSize(360, 600));
    EXPECT_GT(expectClickablesExposed(*view), 0);
    press(*view, QAccessible::Button, "Quit");
    EXPECT_EQ(host.quits, 1);
}

// The pill over a live session: Stop is a button a screen reader can press.
TEST_F(AccessibilityTest, ThePillsStopPresses) {
    OverlayModel model(false);
    int stops = 0;
    model.onStop = [&] { ++stops; };
    QQuickView view;
    view.engine()->addImportPath(QStringLiteral("qrc:/"));
    QQmlComponent component(view.engine(), QUrl(QStringLiteral("qrc:/Brivel/Ui/PillView.qml")));
    auto* pill = qobject_cast<QQuickItem*>(
        component.createWithInitialProperties({{QStringLiteral("overlay"), QVariant::fromValue(&model)}}));
    ASSERT_TRUE(pill) << component.errorString().toStdString();
    view.setContent(QUrl(), nullptr, pill);
    view.resize(400, 40);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, 20000));

    EXPECT_EQ(expectClickablesExposed(view), 1);
    press(view, QAccessible::Button, "Stop");
    EXPECT_EQ(stops, 1);
}

}  // namespace
}  // namespace brivel::ui
