#pragma once

#include <QByteArray>
#include <QImage>
#include <QQuickView>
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

}  // namespace brivel::test
