/*
 * Adapts a symbol to QIcon: every drawing request, a direct paint or a pixmap at any scale, goes
 * to the Symbols functions with the stored symbol and tint, and the theme name is handed back as
 * the icon's name.
 */
#include "ui/tray/SymbolIconEngine.hpp"

#include <QPainter>
#include <QPixmap>

namespace brivel::ui {

SymbolIconEngine::SymbolIconEngine(QString symbol, SymbolTint tint, QString themedName)
    : symbol_(std::move(symbol)), tint_(std::move(tint)), themedName_(std::move(themedName)) {}

void SymbolIconEngine::paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) {
    Symbols::paint(*painter, symbol_, tint_, rect);
}

QPixmap SymbolIconEngine::pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) {
    return scaledPixmap(size, mode, state, 1);
}

QPixmap SymbolIconEngine::scaledPixmap(const QSize& size, QIcon::Mode, QIcon::State, qreal scale) {
    // Rendered in device pixels and then marked with the ratio: 22x22 at scale 2 gives a 44x44
    // image that lays out as 22x22.
    QPixmap pixmap = QPixmap::fromImage(Symbols::render(symbol_, tint_, size * scale));
    pixmap.setDevicePixelRatio(scale);
    return pixmap;
}

// The sizes trays ask for; a StatusNotifier host is sent each of them.
QList<QSize> SymbolIconEngine::availableSizes(QIcon::Mode, QIcon::State) {
    if (isNull()) return {};
    return {QSize(16, 16), QSize(22, 22), QSize(24, 24), QSize(32, 32), QSize(48, 48), QSize(64, 64)};
}

QIconEngine* SymbolIconEngine::clone() const { return new SymbolIconEngine(symbol_, tint_, themedName_); }

QString SymbolIconEngine::key() const { return QStringLiteral("BrivelSymbol"); }

// Null exactly when the symbol has no outline, that is when Symbols does not know it.
bool SymbolIconEngine::isNull() { return Symbols::outline(symbol_).isEmpty(); }

}  // namespace brivel::ui
