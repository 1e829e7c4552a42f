#include "ui/window/MainWindowScene.hpp"

#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlEngine>

#include <algorithm>

#include "base/Log.hpp"
#include "ui/UiContext.hpp"

namespace brivel::ui {

MainWindowScene::MainWindowScene(QQmlEngine& engine, QObject* parent) : QObject(parent), engine_(engine) {
    // Where the module's own qmldir is, for the views' `import Brivel.Ui`.
    engine_.addImportPath(QStringLiteral("qrc:/"));
}

MainWindowScene::~MainWindowScene() {
    delete content_.data();
    window_.reset();
}

void MainWindowScene::open() {
    if (!window_) {
        window_ = std::make_unique<QQuickWindow>();
        window_->setTitle(QStringLiteral("Mirrova"));
        window_->setMinimumSize(QSize(minimumWidth, minimumHeight));
        window_->resize(defaultWidth, defaultHeight);
        // Ahead of the views: a focused field or a modal sheet must not swallow the Quit.
        window_->installEventFilter(this);
        // A close (the window manager's button, Ctrl-W of a view) hides the window: the views go
        // with it.
        connect(window_.get(), &QWindow::visibleChanged, this, [this](bool visible) {
            if (!visible) discardContent();
        });
        // Window managers keep the window at least this large from its size hints; without one
        // (a bare X server) nothing would, so a smaller size is put back.
        const auto keepMinimum = [this] {
            if (window_->width() < minimumWidth || window_->height() < minimumHeight)
                window_->resize(std::max(window_->width(), minimumWidth), std::max(window_->height(), minimumHeight));
        };
        connect(window_.get(), &QWindow::widthChanged, this, keepMinimum);
        connect(window_.get(), &QWindow::heightChanged, this, keepMinimum);
        QQuickItem* root = window_->contentItem();
        connect(root, &QQuickItem::widthChanged, this, [this] {
            if (content_) content_->setWidth(window_->contentItem()->width());
        });
        connect(root, &QQuickItem::heightChanged, this, [this] {
            if (content_) content_->setHeight(window_->contentItem()->height());
        });
    }
    if (!content_) makeContent();
    window_->show();
    window_->raise();
    window_->requestActivate();
}

bool MainWindowScene::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_.get() && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->matches(QKeySequence::Quit)) {
        quitProgram();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void MainWindowScene::makeContent() {
    QQmlComponent component(&engine_, QUrl(QStringLiteral("qrc:/Brivel/Ui/MainWindow.qml")));
    QObject* made = component.create();
    auto* item = qobject_cast<QQuickItem*>(made);
    if (!item) {
        delete made;
        log::error("The main window's views did not load: " + component.errorString().toStdString());
        return;
    }
    QQmlEngine::setObjectOwnership(item, QQmlEngine::CppOwnership);
    item->setParentItem(window_->contentItem());
    item->setSize(window_->contentItem()->size());
    content_ = item;
}

void MainWindowScene::discardContent() {
    if (!content_) return;
    QQuickItem* gone = content_;
    content_ = nullptr;
    gone->setParentItem(nullptr);
    gone->setVisible(false);
    // Later, not here: the close may come from inside one of these views' own handlers.
    gone->deleteLater();
}

}  // namespace brivel::ui
