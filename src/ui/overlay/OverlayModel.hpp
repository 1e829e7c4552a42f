#pragma once

#include <QColor>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

#include "session/SessionSnapshot.hpp"

namespace brivel::ui {

// What a session's border and pill draw: the latest snapshot of the session, or none before the
// first, turned into texts, line widths and opacities. Main queue only.
class OverlayModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the control overlay")
    Q_PROPERTY(bool hasSnapshot READ hasSnapshot NOTIFY changed)
    Q_PROPERTY(bool connected READ connected NOTIFY changed)
    Q_PROPERTY(bool controlling READ controlling NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
    Q_PROPERTY(double lineWidth READ lineWidth NOTIFY changed)
    Q_PROPERTY(double lineOpacity READ lineOpacity NOTIFY changed)
    Q_PROPERTY(double glowRadius READ glowRadius NOTIFY changed)
    Q_PROPERTY(bool translucent READ translucent CONSTANT)

public:
    // `translucent`: the windows are composited, so colours may let the desktop show through
    // and the border may glow. Without a compositor every colour is drawn opaque.
    explicit OverlayModel(bool translucent, QObject* parent = nullptr);

    const std::optional<SessionSnapshot>& snapshot() const { return snapshot_; }
    void setSnapshot(std::optional<SessionSnapshot> snapshot);

    bool hasSnapshot() const { return snapshot_.has_value(); }
    bool connected() const { return snapshot_ && snapshot_->connected; }
    bool controlling() const { return snapshot_ && snapshot_->mode == SessionMode::control; }
    QString title() const;
    // Empty without a snapshot.
    QString subtitle() const;
    double lineWidth() const { return controlling() ? 4 : 2; }
    double lineOpacity() const { return snapshot_ && !snapshot_->connected ? 0.35 : 0.95; }
    double glowRadius() const { return controlling() ? 10 : 4; }
    bool translucent() const { return translucent_; }

    // `color` at `opacity` over whatever lies below the window: itself with that alpha when the
    // windows are composited, else blended over black, opaque.
    Q_INVOKABLE QColor overDesktop(const QColor& color, double opacity) const;
    // The pill's Stop button.
    Q_INVOKABLE void stop();

    std::function<void()> onStop;

Q_SIGNALS:
    void changed();

private:
    std::optional<SessionSnapshot> snapshot_;
    const bool translucent_;
};

}  // namespace brivel::ui
