/*
 * Turns the session snapshot into what the overlay's QML reads: a title naming the viewer by mode,
 * a subtitle naming the link and whether sound is on, and colours fitted to whether the windows
 * are composited. setSnapshot is the only writer of the snapshot. It emits changed only on a real
 * difference, and every bound property re-reads then.
 */
#include "ui/overlay/OverlayModel.hpp"

namespace brivel::ui {

OverlayModel::OverlayModel(bool translucent, QObject* parent) : QObject(parent), translucent_(translucent) {}

void OverlayModel::setSnapshot(std::optional<SessionSnapshot> snapshot) {
    // Equal snapshots are dropped, so repeated shows of the same state do not re-evaluate every
    // binding.
    if (snapshot == snapshot_) return;
    snapshot_ = std::move(snapshot);
    Q_EMIT changed();
}

QString OverlayModel::title() const {
    if (!snapshot_) return QStringLiteral("Mirrova");
    const QString name = QString::fromStdString(snapshot_->viewerName);
    return (snapshot_->mode == SessionMode::control ? QStringLiteral("Controlled from ")
                                                    : QStringLiteral("Screen shared with ")) +
           name;
}

QString OverlayModel::subtitle() const {
    if (!snapshot_) return {};
    // A disconnected session shows only this, without transport or sound.
    if (!snapshot_->connected) return QStringLiteral("Reconnecting");
    QString word;
    switch (snapshot_->transport) {
        case TransportKind::usb: word = QStringLiteral("USB"); break;
        case TransportKind::lan: word = QStringLiteral("Wi-Fi"); break;
        case TransportKind::relay: word = QStringLiteral("Internet"); break;
    }
    if (snapshot_->audio) word += QString::fromUtf8(" \xC2\xB7 sound on");
    return word;
}

QColor OverlayModel::overDesktop(const QColor& color, double opacity) const {
    if (translucent_) {
        QColor result = color;
        result.setAlphaF(float(color.alphaF() * opacity));
        return result;
    }
    const double a = color.alphaF() * opacity;
    // Premultiplies over black: red (1,0,0,1) at opacity 0.5 gives (0.5,0,0) at full alpha.
    return QColor::fromRgbF(float(color.redF() * a), float(color.greenF() * a), float(color.blueF() * a), 1.f);
}

void OverlayModel::stop() {
    // Without a handler set, a Stop click does nothing.
    if (onStop) onStop();
}

}  // namespace brivel::ui
