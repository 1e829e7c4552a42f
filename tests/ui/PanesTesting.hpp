#pragma once

#include <QByteArray>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/ui/UiRender.hpp"
#include "support/ui/UiWaits.hpp"

// What the tests and the screenshots of the devices, account and settings panes share.
namespace brivel::test::panes {

// A pane as the window's detail area lays it out: padded 32 at the sides and 40 at the top, at
// most 720 wide with the padding, on the window's background.
inline QByteArray paneScene(const char* pane) {
    return QByteArray("import Brivel.Ui\nimport QtQuick\nimport Brivel.Ui\nRectangle {\n    color: Palette.background\n    ") +
           pane + " { x: 32; y: 40; width: Math.min(parent.width, 720) - 64 }\n}\n";
}

inline std::unique_ptr<QQuickView> showPane(const char* pane) { return showQml(paneScene(pane), QSize(900, 600)); }

// The item named `name` anywhere in the window, popups included (they live on the window's
// overlay, outside the scene's root).
inline QQuickItem* itemNamed(QQuickView& view, const QString& name) {
    if (auto* found = view.contentItem()->findChild<QQuickItem*>(name)) return found;
    // Items made by a Repeater or a Popup are parented visually, not always as QObjects.
    std::function<QQuickItem*(QQuickItem*)> search = [&](QQuickItem* item) -> QQuickItem* {
        if (item->objectName() == name) return item;
        for (auto* child : item->childItems())
            if (auto* found = search(child)) return found;
        return nullptr;
    };
    return search(view.contentItem());
}

// Waits until the window has drawn a frame, so that layouts have placed what was just made.
inline void waitForFrame(QQuickView& view) {
    auto drawn = std::make_shared<bool>(false);
    const auto watch = QObject::connect(&view, &QQuickWindow::frameSwapped, &view, [drawn] { *drawn = true; });
    view.update();
    processEventsUntil([&] { return *drawn; }, 5);
    QObject::disconnect(watch);
}

// Waits for a visible item of that name and clicks its centre with the mouse.
inline void clickOn(QQuickView& view, const QString& name) {
    const auto shown = [&] {
        auto* item = itemNamed(view, name);
        return item && item->isVisible() && item->width() > 0 ? item : nullptr;
    };
    processEventsUntil([&] { return shown() != nullptr; });
    waitForFrame(view);
    QQuickItem* item = shown();
    if (!item) throw std::runtime_error("no visible item named " + name.toStdString());
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

// Types `text` into the window's focused item, key by key (QTest's keyClicks is for widgets).
inline void typeText(QQuickView& view, const QString& text) {
    for (const QChar c : text) QTest::keyClick(&view, c.toLatin1());
}

inline bool visibleNamed(QQuickView& view, const QString& name) {
    auto* item = itemNamed(view, name);
    return item && item->isVisible();
}

// The colour of the window's pixel at the item's point (x, y).
inline QColor pixelIn(QQuickView& view, QQuickItem* item, QPointF at) {
    if (!item) throw std::runtime_error("no item to probe");
    const QImage image = grab(view);
    const QPointF point = item->mapToScene(at) * view.devicePixelRatio();
    return image.pixelColor(point.toPoint());
}

}  // namespace brivel::test::panes
