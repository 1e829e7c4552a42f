#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QQuickPaintedItem>
#include <QSize>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <utility>
#include <vector>

namespace brivel::ui {

// The program names its icons by system symbol names ("xmark", "gearshape", ...); each is drawn
// with one icon of the lucide set, whose SVG strokes with currentColor so it takes any tint.
namespace Symbols {

// Every symbol the program draws, with its icon's file name (without ".svg").
const std::vector<std::pair<QString, QString>>& table();
// The icon for `symbol`, or an empty string when the table has none.
QString iconFor(const QString& symbol);
// The icon's SVG among the resources (":/brivel/icons/<icon>.svg"), or empty.
QString resourceFor(const QString& symbol);
// The icon drawn in `color` on a transparent square of `pixels`; a null image for an unknown symbol.
QImage render(const QString& symbol, const QColor& color, QSize pixels);
// The icon in `color` at the sizes a tray or a menu asks for.
QIcon icon(const QString& symbol, const QColor& color);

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
