#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPainterPath>
#include <QQuickPaintedItem>
#include <QSize>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <utility>
#include <vector>

class QPainter;

namespace brivel::ui {

// How a symbol is coloured: its shape in `ink`, with, where `halo` shows, a rim of `halo` around
// the shape that also fills its narrow gaps, so that it reads on light and dark grounds alike.
struct SymbolTint {
    QColor ink;
    QColor halo = Qt::transparent;
};

// The program names its icons by system symbol names ("xmark", "gearshape", ...); each is drawn
// with one icon of the lucide set, a stroke drawing that takes any tint. A name ending in
// ".circle.fill" is its base symbol's icon cut out of a filled circle, as the system's filled
// circle variants are.
namespace Symbols {

// Every symbol the program draws, with its icon's file name (without ".svg").
const std::vector<std::pair<QString, QString>>& table();
// The icon for `symbol`, or an empty string when the table has none.
QString iconFor(const QString& symbol);
// The icon's SVG among the resources (":/brivel/icons/<icon>.svg"), or empty.
QString resourceFor(const QString& symbol);
// The area the symbol covers in a 24x24 box, filled with the odd-even rule; empty for an unknown
// symbol.
QPainterPath outline(const QString& symbol);
// Draws the symbol centred in the square part of `box`.
void paint(QPainter& painter, const QString& symbol, const SymbolTint& tint, const QRectF& box);
// The icon drawn with `tint` on a transparent square of `pixels`; a null image for an unknown symbol.
QImage render(const QString& symbol, const SymbolTint& tint, QSize pixels);
inline QImage render(const QString& symbol, const QColor& color, QSize pixels) {
    return render(symbol, SymbolTint{color}, pixels);
}
// The icon in `color` at the sizes a tray or a menu asks for.
QIcon icon(const QString& symbol, const QColor& color);
// The symbol as a symbolic icon for an icon theme: filled shapes only, in the colour the desktop
// gives it (GTK restyles the fill, KDE the ColorScheme-Text class). Empty for an unknown symbol.
QByteArray symbolicSvg(const QString& symbol);

}  // namespace Symbols

// Draws a symbol tinted with `color`, rasterised at the window's pixel density so its strokes stay
// sharp (the `Symbol` component wraps it with a pixel size).
class SymbolPainter : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

public:
    explicit SymbolPainter(QQuickItem* parent = nullptr);

    QString name() const { return name_; }
    void setName(const QString& name);
    QColor color() const { return color_; }
    void setColor(const QColor& color);

    void paint(QPainter* painter) override;

Q_SIGNALS:
    void nameChanged();
    void colorChanged();

private:
    QString name_;
    QColor color_ = Qt::black;
};

}  // namespace brivel::ui
