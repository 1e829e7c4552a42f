#pragma once

#include <QIconEngine>
#include <QString>

#include "ui/theme/Symbols.hpp"

namespace brivel::ui {

// An icon drawn from a symbol's outline at whatever size is asked for, and known by the name of
// an installed theme icon where it has one: a StatusNotifier host loads that symbolic icon by its
// name and tints it for its panel, an XEmbed tray shows the drawing. Icons are values; the engine
// keeps no state beyond what it draws.
class SymbolIconEngine final : public QIconEngine {
public:
    // `themedName` is empty where no theme icon stands for the symbol.
    SymbolIconEngine(QString symbol, SymbolTint tint, QString themedName);

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override;
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override;
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override;
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override;
    QIconEngine* clone() const override;
    QString key() const override;
    QString iconName() override { return themedName_; }
    bool isNull() override;

private:
    QString symbol_;
    SymbolTint tint_;
    QString themedName_;
};

}  // namespace brivel::ui
