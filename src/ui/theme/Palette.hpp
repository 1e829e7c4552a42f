#pragma once

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include "base/Published.hpp"
#include "platform/Appearance.hpp"

class QQmlEngine;
class QJSEngine;

namespace brivel::ui {

// The program's named colours. Every colour but onAccent has a light and a dark value, and all of
// them follow the desktop's appearance while the views are open: bindings re-read them, so no view
// is rebuilt.
class Palette : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool dark READ dark NOTIFY changed)
    Q_PROPERTY(QColor background READ background NOTIFY changed)
    Q_PROPERTY(QColor surface READ surface NOTIFY changed)
    Q_PROPERTY(QColor border READ border NOTIFY changed)
    Q_PROPERTY(QColor text READ text NOTIFY changed)
    Q_PROPERTY(QColor secondary READ secondary NOTIFY changed)
    Q_PROPERTY(QColor accent READ accent NOTIFY changed)
    Q_PROPERTY(QColor onAccent READ onAccent CONSTANT)
    Q_PROPERTY(QColor live READ live NOTIFY changed)
    Q_PROPERTY(QColor idle READ idle NOTIFY changed)

public:
    // Follows `appearance`; light when there is none.
    explicit Palette(AppearancePtr appearance, QObject* parent = nullptr);
    // QML's way in: the appearance of the user interface's context.
    static Palette* create(QQmlEngine*, QJSEngine*);

    bool dark() const { return dark_; }
    QColor background() const { return pick(0xF6F5F2, 0x111111); }
    QColor surface() const { return pick(0xFFFFFF, 0x1C1C1E); }
    QColor border() const { return pick(0xE5E2DC, 0x2E2E31); }
    QColor text() const { return pick(0x151515, 0xF2F2F2); }
    QColor secondary() const { return pick(0x66635E, 0x9C9A96); }
    QColor accent() const { return pick(0xD23F1A, 0xE04B24); }
    QColor onAccent() const { return QColor(0xFF, 0xFF, 0xFF); }
    QColor live() const { return pick(0x2E9E5B, 0x3CC16E); }
    QColor idle() const { return pick(0xB9B5AE, 0x5A5856); }

Q_SIGNALS:
    void changed();

private:
    QColor pick(QRgb light, QRgb dark) const { return QColor::fromRgb(dark_ ? dark : light); }

    AppearancePtr appearance_;
    Subscription watch_;
    bool dark_ = false;
};

}  // namespace brivel::ui
