#include "ui/tray/TrayPanel.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickView>
#include <QScreen>

#include <algorithm>

#include "base/Log.hpp"
#include "ui/UiContext.hpp"

namespace brivel::ui {

namespace {
// Between the icon and the panel.
constexpr int kGap = 4;
}  // namespace

QPoint panelPosition(QRect icon, QSize panel, QRect screen) {
    const int left = screen.left();
    const int right = std::max(left, screen.right() + 1 - panel.width());
    const int x = std::clamp(icon.center().x() - panel.width() / 2, left, right);
    const bool below = icon.center().y() < screen.center().y();
    const int top = screen.top();
    const int bottom = std::max(top, screen.bottom() + 1 - panel.height());
    const int y = below ? icon.bottom() + 1 + kGap : icon.top() - kGap - panel.height();
    return {x, std::clamp(y, top, bottom)};
}

TrayPanel::TrayPanel(QObject* parent) : QObject(parent) {}

TrayPanel::~TrayPanel() { delete view_.data(); }

void TrayPanel::toggle(QRect icon) {
    if (isOpen())
        close();
    else
        open(icon);
}

void TrayPanel::open(QRect icon) {
    if (isOpen()) return;
    if (!engine_) {
        engine_ = std::make_unique<QQmlEngine>();
        // Brivel.Ui's qmldir sits at qrc:/Brivel/Ui/, which Qt 6.4 does not search by itself:
        // without it the module's files get Qt's Row in place of ours.
        engine_->addImportPath(QStringLiteral("qrc:/"));
        // A view that calls Qt.quit() asks for the program's Quit, as the menu's button does.
        connect(engine_.get(), &QQmlEngine::quit, this, [] { quitProgram(); });
    }
    icon_ = icon.isEmpty() ? QRect(QCursor::pos(), QSize(1, 1)) : icon;
    auto* view = new QQuickView(engine_.get(), nullptr);
    view_ = view;
    view->setTitle(kTitle);
    view->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    view->setResizeMode(QQuickView::SizeViewToRootObject);
    view->setSource(QUrl(QStringLiteral("qrc:/Brivel/Ui/MenuView.qml")));
    if (view->status() != QQuickView::Ready) {
        for (const auto& error : view->errors()) log::error("Menu panel: " + error.toString().toStdString());
        view_ = nullptr;
        delete view;
        return;
    }
    // The content grows and shrinks with sessions and notices; it stays beside the icon.
    connect(view, &QWindow::heightChanged, this, [this] { place(); });
    connect(view, &QWindow::activeChanged, this, [this, view] {
        if (view != view_) return;
        if (view->isActive())
            wasActive_ = true;
        else if (wasActive_)
            close();
    });
    wasActive_ = false;
    place();
    view->show();
    view->raise();
    view->requestActivate();
    Q_EMIT openChanged(true);
}

void TrayPanel::close() {
    if (!view_) return;
    QQuickView* view = view_;
    view_ = nullptr;
    view->hide();
    // Not at once: this may run inside one of the window's own signals.
    view->deleteLater();
    Q_EMIT openChanged(false);
}

void TrayPanel::place() {
    if (!view_) return;
    QScreen* screen = QGuiApplication::screenAt(icon_.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(icon_.center(), view_->size());
    view_->setPosition(panelPosition(icon_, view_->size(), area));
}

}  // namespace brivel::ui
