#include "ui/theme/Symbols.hpp"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

#include <algorithm>

namespace brivel::ui {
namespace {

// The symbol's SVG stroked in `color`. The file strokes with currentColor, which QSvgRenderer does
// not know, so the colour is written in; its alpha goes through the painter's opacity instead, as
// SVG colour names carry none.
QByteArray tintedSvg(const QString& symbol, const QColor& color) {
    const QString path = Symbols::resourceFor(symbol);
    if (path.isEmpty()) return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QByteArray svg = file.readAll();
    svg.replace("currentColor", color.name(QColor::HexRgb).toLatin1());
    return svg;
}

}  // namespace

namespace Symbols {

const std::vector<std::pair<QString, QString>>& table() {
    static const std::vector<std::pair<QString, QString>> rows = {
        // Sidebar panes.
        {QStringLiteral("display"), QStringLiteral("monitor")},
        {QStringLiteral("ipad.and.iphone"), QStringLiteral("tablet-smartphone")},
        {QStringLiteral("person.crop.circle"), QStringLiteral("circle-user-round")},
        {QStringLiteral("gearshape"), QStringLiteral("settings")},
        // Device kinds in the devices list.
        {QStringLiteral("laptopcomputer"), QStringLiteral("laptop")},
        {QStringLiteral("ipad"), QStringLiteral("tablet")},
        {QStringLiteral("iphone"), QStringLiteral("smartphone")},
        // Sign-in code retry, banner close.
        {QStringLiteral("arrow.clockwise"), QStringLiteral("rotate-cw")},
        {QStringLiteral("xmark"), QStringLiteral("x")},
        // Tray: idle, and while a device uses the screen.
        {QStringLiteral("rectangle.on.rectangle"), QStringLiteral("copy")},
        {QStringLiteral("rectangle.on.rectangle.circle.fill"), QStringLiteral("screen-share")},
    };
    return rows;
}

QString iconFor(const QString& symbol) {
    for (const auto& [name, icon] : table())
        if (name == symbol) return icon;
    return {};
}

QString resourceFor(const QString& symbol) {
    const QString icon = iconFor(symbol);
    return icon.isEmpty() ? QString() : QStringLiteral(":/brivel/icons/") + icon + QStringLiteral(".svg");
}

QImage render(const QString& symbol, const QColor& color, QSize pixels) {
    const QByteArray svg = tintedSvg(symbol, color);
    if (svg.isEmpty() || pixels.isEmpty()) return {};
    QSvgRenderer renderer(svg);
    if (!renderer.isValid()) return {};
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(color.alphaF());
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(pixels)));
    return image;
}

QIcon icon(const QString& symbol, const QColor& color) {
    QIcon result;
    for (const int side : {16, 22, 24, 32, 48, 64}) {
        const QImage image = render(symbol, color, QSize(side, side));
        if (!image.isNull()) result.addPixmap(QPixmap::fromImage(image));
    }
    return result;
}

}  // namespace Symbols

SymbolPainter::SymbolPainter(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

void SymbolPainter::setName(const QString& name) {
    if (name == name_) return;
    name_ = name;
    update();
    Q_EMIT nameChanged();
}

void SymbolPainter::setColor(const QColor& color) {
    if (color == color_) return;
    color_ = color;
    update();
    Q_EMIT colorChanged();
}

void SymbolPainter::paint(QPainter* painter) {
    // Drawn from the vector each time, at the device pixels the painter targets.
    const QByteArray svg = tintedSvg(name_, color_);
    if (svg.isEmpty() || width() <= 0 || height() <= 0) return;
    QSvgRenderer renderer(svg);
    if (!renderer.isValid()) return;
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setOpacity(color_.alphaF());
    const qreal side = std::min(width(), height());
    renderer.render(painter, QRectF((width() - side) / 2, (height() - side) / 2, side, side));
}

}  // namespace brivel::ui
