#pragma once

#include <QByteArray>
#include <QImage>
#include <QQuickItem>
#include <QQuickView>
#include <QString>
#include <QSize>

#include <memory>

namespace brivel::test {

// Shows a QML scene (source text that imports Brivel.Ui) in a window of `size` and waits for its
// first frame; throws with QML's errors when it does not load.
std::unique_ptr<QQuickView> showQml(const QByteArray& source, QSize size);
// The window's pixels after everything pending has been drawn.
QImage grab(QQuickView& view);
// The object named `objectName` in the view's scene, or null.
QObject* findInScene(QQuickView& view, const char* objectName);
// The item named `objectName` at or under `root` as items are drawn (popups, Repeater rows and
// loaded items included, whatever their QObject parent), or null.
QQuickItem* findItem(QQuickItem* root, const QString& objectName);

}  // namespace brivel::test
