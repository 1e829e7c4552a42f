#include "support/ui/UiRender.hpp"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>

#include <stdexcept>

#include "support/ui/UiWaits.hpp"

namespace brivel::test {

std::unique_ptr<QQuickView> showQml(const QByteArray& source, QSize size) {
    auto view = std::make_unique<QQuickView>();
    // Brivel.Ui's qmldir is at qrc:/Brivel/Ui/, which Qt 6.4 does not search by itself: without
    // it a scene outside the module sees only the module's C++ types, not its QML files.
    view->engine()->addImportPath(QStringLiteral("qrc:/"));
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    QQmlComponent component(view->engine());
    component.setData(source, QUrl(QStringLiteral("qrc:/tests/Scene.qml")));
    if (component.isError()) throw std::runtime_error("QML: " + component.errorString().toStdString());
    auto* root = qobject_cast<QQuickItem*>(component.create());
    if (!root) throw std::runtime_error("QML: the scene's root is not an Item: " + component.errorString().toStdString());
    view->setContent(QUrl(), nullptr, root);
    view->resize(size);
    // The flag lives on this stack frame: the connection must not outlive it, or every later
    // frame of an animated scene writes into whatever the caller's stack holds there.
    bool drawn = false;
    const auto connection =
        QObject::connect(view.get(), &QQuickWindow::frameSwapped, view.get(), [&drawn] { drawn = true; });
    view->show();
    const bool shown = processEventsUntil([&] { return drawn; });
    QObject::disconnect(connection);
    if (!shown) throw std::runtime_error("the scene drew no frame");
    return view;
}

QImage grab(QQuickView& view) {
    processEventsUntil([] { return false; }, 0.05);  // let bindings and animations settle a turn
    return view.grabWindow();
}

QObject* findInScene(QQuickView& view, const char* objectName) {
    if (!view.rootObject()) return nullptr;
    if (view.rootObject()->objectName() == QLatin1String(objectName)) return view.rootObject();
    return view.rootObject()->findChild<QObject*>(QLatin1String(objectName));
}

QQuickItem* findItem(QQuickItem* root, const QString& objectName) {
    if (!root) return nullptr;
    if (root->objectName() == objectName) return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findItem(child, objectName)) return found;
    return nullptr;
}

}  // namespace brivel::test
