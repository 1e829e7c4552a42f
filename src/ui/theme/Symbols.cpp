#include "ui/theme/Symbols.hpp"

#include <QFile>
#include <QPainter>

#include <algorithm>
#include <map>
#include <mutex>

#include "ui/theme/SvgOutline.hpp"

namespace brivel::ui {
namespace {

constexpr qreal kBox = 24;
const QString kCircleFill = QStringLiteral(".circle.fill");
// The filled circle covers what the set's circle icon covers (radius 10, stroked 2 wide); the
// glyph cut out of it is scaled to leave a solid ring around it, and stroked heavier so that its
// cut lines stay open at tray sizes.
constexpr qreal kCircleRadius = 11;
constexpr qreal kGlyphInCircleScale = 0.6;
constexpr qreal kGlyphInCircleStroke = 2.5;
// The halo's width on each side of the shape: at least one pixel, and enough to fill the cut
// lines of a glyph in a circle at any size.
constexpr qreal kHaloPixels = 1;
constexpr qreal kHaloUnits = 0.8;

QByteArray iconSvg(const QString& symbol) {
    const QString path = Symbols::resourceFor(symbol);
    if (path.isEmpty()) return {};
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QPainterPath composeOutline(const QString& symbol) {
    const QByteArray svg = iconSvg(symbol);
    if (svg.isEmpty()) return {};
    if (!symbol.endsWith(kCircleFill)) return svgOutline(svg, QSizeF(kBox, kBox));
    const QPainterPath glyph = svgOutline(svg, QSizeF(kBox, kBox), kGlyphInCircleStroke);
    QPainterPath circle;
    circle.addEllipse(QPointF(kBox / 2, kBox / 2), kCircleRadius, kCircleRadius);
    QTransform scale;
    scale.translate(kBox / 2, kBox / 2).scale(kGlyphInCircleScale, kGlyphInCircleScale).translate(-kBox / 2, -kBox / 2);
    return circle.subtracted(scale.map(glyph)).simplified();
}

// SVG path data: absolute moves, lines and cubic curves.
QByteArray pathData(const QPainterPath& path) {
    QByteArray data;
    auto number = [](qreal value) { return QByteArray::number(value, 'f', 3); };
    for (int i = 0; i < path.elementCount(); ++i) {
        const QPainterPath::Element element = path.elementAt(i);
        switch (element.type) {
            case QPainterPath::MoveToElement: data += (i > 0 ? "ZM" : "M") + number(element.x) + " " + number(element.y); break;
            case QPainterPath::LineToElement: data += "L" + number(element.x) + " " + number(element.y); break;
            case QPainterPath::CurveToElement: data += "C" + number(element.x) + " " + number(element.y); break;
            case QPainterPath::CurveToDataElement: data += " " + number(element.x) + " " + number(element.y); break;
        }
    }
    return data + "Z";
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
        {QStringLiteral("rectangle.on.rectangle.circle.fill"), QStringLiteral("copy")},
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

QPainterPath outline(const QString& symbol) {
    // Views draw symbols on every paint, possibly on the scene graph's render thread.
    static std::mutex mutex;
    static std::map<QString, QPainterPath> outlines;
    const std::lock_guard lock(mutex);
    const auto known = outlines.find(symbol);
    if (known != outlines.end()) return known->second;
    return outlines.emplace(symbol, composeOutline(symbol)).first->second;
}

void paint(QPainter& painter, const QString& symbol, const SymbolTint& tint, const QRectF& box) {
    const QPainterPath shape = outline(symbol);
    const qreal side = std::min(box.width(), box.height());
    if (shape.isEmpty() || side <= 0) return;
    const bool halo = tint.halo.alpha() > 0;
    // In box units; the halo's rim stays inside the box.
    const qreal haloWidth = halo ? std::max(kHaloPixels * kBox / side, kHaloUnits) : 0;
    const qreal scale = side / (kBox + 2 * haloWidth);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(box.center());
    painter.scale(scale, scale);
    painter.translate(-kBox / 2, -kBox / 2);
    if (halo) {
        painter.strokePath(shape, QPen(tint.halo, 2 * haloWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.fillPath(shape, tint.halo);
    }
    painter.fillPath(shape, tint.ink);
    painter.restore();
}

QImage render(const QString& symbol, const SymbolTint& tint, QSize pixels) {
    if (outline(symbol).isEmpty() || pixels.isEmpty()) return {};
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paint(painter, symbol, tint, QRectF(QPointF(0, 0), QSizeF(pixels)));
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

QByteArray symbolicSvg(const QString& symbol) {
    const QPainterPath shape = outline(symbol);
    if (shape.isEmpty()) return {};
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" viewBox=\"0 0 24 24\">\n"
           "<style type=\"text/css\" id=\"current-color-scheme\">.ColorScheme-Text { color:#2e3436; }</style>\n"
           "<path class=\"ColorScheme-Text\" fill=\"currentColor\" fill-rule=\"evenodd\" d=\"" +
           pathData(shape) + "\"/>\n</svg>\n";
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
    Symbols::paint(*painter, name_, SymbolTint{color_}, QRectF(0, 0, width(), height()));
}

}  // namespace brivel::ui
