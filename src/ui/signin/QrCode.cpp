/*
 * Encodes text into a QR module matrix with libqrencode and paints the dark modules as black
 * squares. setText re-encodes only when the text changes, keeps the module count and the flattened
 * row-major matrix, emits textChanged and asks for a repaint; paint only reads that stored matrix,
 * so no encoding happens while painting.
 */
#include "ui/signin/QrCode.hpp"

#include <QPainter>
#include <QQuickWindow>

#include <algorithm>
#include <cmath>

#include <qrencode.h>

namespace brivel::ui {

QrCode::QrCode(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(false);
    setOpaquePainting(false);
}

QrCode::Matrix QrCode::encode(const QString& text) {
    Matrix matrix;
    if (text.isEmpty()) return matrix;
    const QByteArray bytes = text.toUtf8();
    // Version 0 lets the library pick the smallest version that fits, in 8-bit mode and
    // case-sensitive; a null result (a text too long for any version) leaves width 0.
    QRcode* code = QRcode_encodeString(bytes.constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (!code) return matrix;
    matrix.width = code->width;
    matrix.dark.resize(size_t(code->width) * size_t(code->width));
    // Only the lowest bit of each byte marks a dark module; the library uses the other bits for
    // its own data.
    for (size_t i = 0; i < matrix.dark.size(); ++i) matrix.dark[i] = (code->data[i] & 1) != 0;
    QRcode_free(code);
    return matrix;
}

void QrCode::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    Matrix matrix = encode(text_);
    width_ = matrix.width;
    dark_ = std::move(matrix.dark);
    Q_EMIT textChanged();
    update();
}

void QrCode::paint(QPainter* painter) {
    if (width_ <= 0) return;
    // Modules in whole device pixels: a fractional size would blur or unevenly widen them.
    const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    // Worked through: an item of 100×80 at ratio 2 gives side 160; with 25 modules, module is 6
    // and offset is (160 − 150) / 2 = 5.
    const int side = int(std::floor(std::min(width(), height()) * ratio));
    const int module = std::max(1, side / width_);
    const int offset = (side - module * width_) / 2;
    painter->save();
    // From here on coordinates are device pixels, so module edges land on whole pixels.
    painter->scale(1 / ratio, 1 / ratio);
    painter->setRenderHint(QPainter::Antialiasing, false);
    // Centres the square along the item's longer side, then adds the leftover margin inside the
    // square.
    const int x0 = int(std::floor((width() * ratio - side) / 2)) + offset;
    const int y0 = int(std::floor((height() * ratio - side) / 2)) + offset;
    for (int y = 0; y < width_; ++y)
        for (int x = 0; x < width_; ++x)
            if (dark_[size_t(y) * size_t(width_) + size_t(x)])
                painter->fillRect(QRect(x0 + x * module, y0 + y * module, module, module), Qt::black);
    painter->restore();
}

}  // namespace brivel::ui
