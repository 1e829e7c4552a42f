/*
 * Renders an SVG through QSvgRenderer into a paint device whose engine draws nothing and gathers
 * the union of every filled and stroked shape in box coordinates. svgOutline sets the stroke width
 * on the engine first, paints inside a scope so the painter finishes before the area is read, then
 * simplifies the union. OutlineDevice only reports a size and metrics, and hands out the one
 * engine it owns.
 */
#include "ui/theme/SvgOutline.hpp"

#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPathStroker>
#include <QSvgRenderer>

namespace brivel::ui {
namespace {

// A paint engine that draws nothing and keeps the area of every shape it is given. It takes
// whole paths (no feature is emulated), so the shapes arrive exactly as the drawing states them.
class OutlineEngine final : public QPaintEngine {
public:
    // Claiming every feature keeps QPainter from breaking shapes into simpler calls before they
    // reach drawPath.
    OutlineEngine() : QPaintEngine(AllFeatures) {}

    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    void updateState(const QPaintEngineState&) override {}
    Type type() const override { return User; }
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}

    void drawPath(const QPainterPath& path) override { add(path, true); }
    void drawPolygon(const QPointF* points, int count, PolygonDrawMode mode) override {
        QPainterPath path;
        path.addPolygon(QPolygonF(QList<QPointF>(points, points + count)));
        // Only polyline mode stays open and unfilled; every other mode is a closed, fillable
        // polygon.
        if (mode != PolylineMode) path.closeSubpath();
        add(path, mode != PolylineMode);
    }

    std::optional<qreal> strokeWidth;
    QPainterPath area;

private:
    // Shapes of one drawing overlap where strokes meet: their union is what the drawing covers.
    void add(const QPainterPath& path, bool fillable) {
        // Strokes are built in the drawing's own units and mapped afterwards, so a replaced width
        // scales with the drawing.
        const QTransform transform = painter()->combinedTransform();
        const QBrush brush = painter()->brush();
        if (fillable && brush.style() != Qt::NoBrush) {
            area = area.united(transform.map(path));
        }
        QPen pen = painter()->pen();
        // A shape with neither brush nor pen adds nothing.
        if (pen.style() == Qt::NoPen) return;
        if (strokeWidth) pen.setWidthF(*strokeWidth);
        QPainterPathStroker stroker(pen);
        area = area.united(transform.map(stroker.createStroke(path)));
    }
};

class OutlineDevice final : public QPaintDevice {
public:
    explicit OutlineDevice(QSizeF size) : size_(size) {}
    // paintEngine is const, so the engine is mutable to be handed out from here.
    QPaintEngine* paintEngine() const override { return &engine; }

    mutable OutlineEngine engine;

protected:
    int metric(PaintDeviceMetric metric) const override {
        switch (metric) {
            case PdmWidth: return int(size_.width());
            case PdmHeight: return int(size_.height());
            // Fixed metrics keep the output the same on every screen.
            case PdmDpiX: case PdmDpiY: case PdmPhysicalDpiX: case PdmPhysicalDpiY: return 96;
            case PdmDepth: return 32;
            case PdmNumColors: return 0;
            case PdmDevicePixelRatio: return 1;
            case PdmDevicePixelRatioScaled: return int(devicePixelRatioFScale());
            default: return 0;
        }
    }

private:
    QSizeF size_;
};

}  // namespace

QPainterPath svgOutline(const QByteArray& svg, QSizeF size, std::optional<qreal> strokeWidth) {
    QSvgRenderer renderer(svg);
    // An empty size would give a zero-sized device, so nothing is drawn.
    if (!renderer.isValid() || size.isEmpty()) return {};
    OutlineDevice device(size);
    device.engine.strokeWidth = strokeWidth;
    {
        QPainter painter(&device);
        renderer.render(&painter, QRectF(QPointF(0, 0), size));
    }
    // Simplifying removes crossing edges, so the odd-even fill marks the covered area.
    return device.engine.area.simplified();
}

}  // namespace brivel::ui
