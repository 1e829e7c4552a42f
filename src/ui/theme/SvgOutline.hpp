#pragma once

#include <QByteArray>
#include <QPainterPath>
#include <QSizeF>

#include <optional>

namespace brivel::ui {

// The area an SVG drawing covers, as one path in a box of `size` that is filled with the odd-even
// rule and has no crossing edges: strokes become their outlines (with their widths, caps and
// joins), fills are kept. `strokeWidth` replaces every stroke's width (in the drawing's own
// units), as a stroke icon set lets its users choose the weight. Empty for a drawing that cannot
// be read.
QPainterPath svgOutline(const QByteArray& svg, QSizeF size, std::optional<qreal> strokeWidth = std::nullopt);

}  // namespace brivel::ui
