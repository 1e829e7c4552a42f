#include "ui/tray/TrayIcon.hpp"

#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QSvgRenderer>

#include "ui/UiContext.hpp"
#include "ui/theme/Palette.hpp"

namespace brivel::ui {

namespace {

// The lucide icon drawn for the two rectangles of both symbols.
constexpr const char* kRectanglesIcon = ":/brivel/icons/copy.svg";
// Tray sizes of the common desktops, so none has to scale a neighbour's picture.
constexpr int kSizes[] = {16, 22, 24, 32, 48, 64};

QImage renderRectangles(QColor ink, int size) {
    QFile file(kRectanglesIcon);
    QByteArray svg = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    svg.replace("currentColor", ink.name(QColor::HexRgb).toLatin1());
    QSvgRenderer renderer(svg);
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, size, size));
    return image;
}

QPixmap renderSymbol(bool filledCircle, QColor ink, int size) {
    if (!filledCircle) return QPixmap::fromImage(renderRectangles(ink, size));
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(ink);
    painter.drawEllipse(QRectF(0.5, 0.5, size - 1, size - 1));
    // The rectangles cut out of the circle, as the filled symbols draw their inner shape.
    const int inner = qRound(size * 0.58);
    const int offset = (size - inner) / 2;
    painter.setCompositionMode(QPainter::CompositionMode_DestinationOut);
    painter.drawImage(QPoint(offset, offset), renderRectangles(Qt::black, inner));
    painter.end();
    return QPixmap::fromImage(image);
}

}  // namespace

QIcon traySymbolIcon(const QString& symbol, QColor ink) {
    const bool filled = symbol == QLatin1String(TrayIcon::kLiveSymbol);
    QIcon icon;
    for (int size : kSizes) icon.addPixmap(renderSymbol(filled, ink, size));
    return icon;
}

TrayIcon::TrayIcon(QObject* parent) : QObject(parent) {
    const UiContext& context = uiContext();
    QPointer<TrayIcon> self(this);
    sessions_ = context.host->sessions.subscribe([self](const auto&) {
        if (self) self->update();
    });
    if (context.appearance)
        appearance_ = context.appearance->subscribe([self](bool) {
            if (self) self->update();
        });
    icon_.setToolTip(QStringLiteral("Mirrova"));
    connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Every click toggles: a quick second one comes as the second half of a double click.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            panel_.toggle(icon_.geometry());
    });
    update();
}

TrayIcon::~TrayIcon() = default;

void TrayIcon::show() { icon_.show(); }

void TrayIcon::update() {
    const QString symbol = uiContext().host->sessions->empty() ? kIdleSymbol : kLiveSymbol;
    const bool changed = symbol != symbol_;
    symbol_ = symbol;
    // The symbol in the text colour of the program's appearance, as the menu bar tints its
    // template images.
    icon_.setIcon(traySymbolIcon(symbol_, Palette(uiContext().appearance).text()));
    if (changed) Q_EMIT symbolChanged();
}

}  // namespace brivel::ui
